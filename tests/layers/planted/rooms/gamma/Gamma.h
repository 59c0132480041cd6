// A room of the planted tree.
int gamma_value(void);

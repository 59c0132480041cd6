// A room of the planted tree.
int delta_value(void);

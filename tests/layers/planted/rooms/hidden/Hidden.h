// A room of the planted tree.
int hidden_value(void);

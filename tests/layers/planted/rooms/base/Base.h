// The lowest room of the planted tree.
int base_value(void);

// A room of the planted tree.
int beta_value(void);

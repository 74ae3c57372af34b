// Filled by the cookie store.

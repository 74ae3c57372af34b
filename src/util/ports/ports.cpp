// Filled by the port search module.

// Filled by start-up.

// Filled by the configuration reader.

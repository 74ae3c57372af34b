// Filled by the HTML document module.

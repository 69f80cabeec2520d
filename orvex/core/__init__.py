"""Value classes, transforms and the string conversion shared by the wrappers."""

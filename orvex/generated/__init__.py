"""Classes generated from one table of kinds: the typed lists, the element
kinds without a module of their own, and the native wrap_* factories."""

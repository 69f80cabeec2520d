"""Wrappers over audio elements."""

"""Wrappers over media and materials: videos, texture files and shaders."""

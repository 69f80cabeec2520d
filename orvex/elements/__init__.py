"""Wrappers over scene elements: cameras, curves, deformers and grouping elements."""

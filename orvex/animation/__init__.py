"""Animation stacks, curves and keyframes."""

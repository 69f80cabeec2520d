"""Property sets of scene elements: orvex.props.prop (PropsWrapper, Prop)."""

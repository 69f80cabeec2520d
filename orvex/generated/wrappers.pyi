"""Native factories (export table only): wrap_keyframe, wrap_anim and wrap_node make a"""



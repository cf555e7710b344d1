"""Four-component classification of a small canopy
(simulate_four_component_cpu): what a nadir camera sees as sunlit soil,
sunlit leaves, shaded soil and shaded leaves, as a PNG and fractions.

    python3 examples/four_component.py [--size PIXELS] [--out DIR]

"labels" is uint8 [H, W]: per pixel 1 + the index in CLASSES of the class
seen most (0 where no sample hit anything); "fractions" is float32
[H, W, 4], the share of the pixel's samples in each class in CLASSES order.
terrain_instance_id names the instance that counts as soil (here the ground,
instance 0); everything else counts as vegetation.
"""
import os

import numpy as np

import _engine_cpu
from scenes import arguments, canopy, write_png

CLASSES = ("sunlit soil", "sunlit leaf", "shaded soil", "shaded leaf")
COLOURS = np.array([[0.0, 0.0, 0.0],      # label 0: nothing seen
                    [0.95, 0.8, 0.5], [0.45, 0.85, 0.35], [0.45, 0.35, 0.2], [0.1, 0.35, 0.1]])


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=96)
    scene = canopy(leaves=500, pixels=args.size)
    result = _engine_cpu.simulate_four_component_cpu(scene, num_samples=16, terrain_instance_id=0)
    labels, fractions = result["labels"], result["fractions"]
    for k, name in enumerate(CLASSES):
        print(f"{name:>12}: {fractions[..., k].mean():.3f} of the view")
    # Row 0 is the bottom of the camera's view: flip for a picture.
    write_png(os.path.join(args.out, "four_component.png"), COLOURS[labels][::-1])
    print(f"wrote four_component.png to {args.out}")


if __name__ == "__main__":
    main()

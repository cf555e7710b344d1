"""Radiance image of a small canopy (simulate_cpu): PNG of the image, and the
mean radiance per band with its standard error.

    python3 examples/image.py [--size PIXELS] [--out DIR]
"""
import os

import numpy as np

import _engine_cpu
from scenes import BANDS_NM, arguments, canopy, write_png


def main() -> None:
    args = arguments(__doc__.splitlines()[0], size=64)
    scene = canopy(leaves=500, pixels=args.size)
    result = _engine_cpu.simulate_cpu(scene, spp=8, outputs=("radiance", "standard_error"),
                                      progress=lambda done, total, ms: None)
    image = result["payload"]           # (H, W, bands), W m-2 sr-1 nm-1
    error = result["standard_error"]    # same shape
    for b, nm in enumerate(BANDS_NM):
        print(f"{nm:.0f} nm: mean radiance {image[..., b].mean():.4f} +- {error[..., b].mean():.4f} W m-2 sr-1 nm-1")
    # 650, 550 and 450 nm as red, green and blue, exposed at the 99th percentile.
    rgb = image[..., [2, 1, 0]]
    display = (rgb / max(float(np.percentile(rgb, 99)), 1e-12)) ** (1 / 2.2)
    # Row 0 of the image is at the bottom of the camera's view: flip for a picture.
    path = os.path.join(args.out, "radiance.png")
    write_png(path, display[::-1])
    print(f"wrote {path}")


if __name__ == "__main__":
    main()

"""VORN demo: what each engine module offers on this machine."""
import _engine_cpu
import _engine_cuda
import _engine_vk


def describe(module):
    print(f"{module.__name__} {module.__version__}: {module.__doc__}")
    flags = ", ".join(f"{f}={getattr(module, f)}" for f in ("HAS_EMBREE", "HAS_VULKAN", "HAS_OPTIX"))
    print(f"  {flags}")
    print(f"  TURBID_MAX_SAMPLE_BUDGET = {module.TURBID_MAX_SAMPLE_BUDGET}")
    names = sorted(n for n in dir(module) if not n.startswith("__"))
    print(f"  attributes: {', '.join(names)}")


def main():
    for module in (_engine_cpu, _engine_vk, _engine_cuda):
        describe(module)


if __name__ == "__main__":
    main()

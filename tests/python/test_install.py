"""Installing into one's own environment, exactly as the README says.

The README's install commands are read from its install section and run, as written, in a fresh
virtual environment of a fresh copy of the sources; the wheel command of that section makes a
wheel, which installs into another fresh environment and serves a call on the simulated device.
Also: the build without Boost.Context, the refusals of the build options, and the build
requirements named alike in README, pyproject.toml and requirements-dev.txt.

A fresh environment gets the torch of the project's own .venv, as a user's has their torch: a
.pth file exposes a directory of symlinks to torch and its runtime dependencies (the build
environment also to what the recipe's packages depend on). The packages the recipe names are
not exposed: pip installs them as written (downloading them, about 40 MB; the registry's answers
are not cached), so a build requirement missing from the recipe fails here.
"""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib
import zipfile
from importlib import metadata
from pathlib import Path

import pytest
import torch
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

from vesk_mla.testing.reference import (HEAD_SIZE_V, compare, reference_attention,
                                        splits_per_sequence)

ROOT = Path(__file__).resolve().parents[2]
INSTALL_SECTION = "## Installing into your own environment"
BUILD_TIMEOUT = 3600
NO_BOOST_MESSAGE = ("vesk_mla: Boost.Context not found: building the CUDA module alone, without the"
                    " simulated device that serves CPU tensors")
# The fresh environments' own pip runs the recipe.
OWN_PACKAGES = {"pip"}


# ---------------------------------------------------------------- the README's commands
def install_section() -> str:
    text = (ROOT / "README.md").read_text()
    start = text.index(INSTALL_SECTION)
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def sh_blocks() -> list[list[str]]:
    """The commands of each fenced sh block of the install section: [install, wheel]."""
    blocks = re.findall(r"^```sh\n(.*?)^```", install_section(), re.M | re.S)
    commands = [[line.strip() for line in block.splitlines()
                 if line.strip() and not line.strip().startswith("#")] for block in blocks]
    assert len(commands) == 2, f"install section: expected 2 sh blocks, found {len(commands)}"
    return commands


def recipe_requirements() -> dict[str, Requirement]:
    """The requirements that the install commands pass to `pip install`, by canonical name."""
    found = {}
    for command in sh_blocks()[0]:
        words = command.split()
        if words[:2] != ["pip", "install"]:
            continue
        for word in words[2:]:
            if not word.startswith("-") and word != ".":
                requirement = Requirement(word)
                found[canonicalize_name(requirement.name)] = requirement
    return found


# ---------------------------------------------------------------- fresh environments
def _site_packages(venv: Path) -> Path:
    (path,) = venv.glob("lib/python*/site-packages")
    return path


def _closure(names: list[str]) -> list[metadata.Distribution]:
    """The installed distributions `names` and everything they require (extras included), from
    the environment running the tests."""
    found: dict[str, metadata.Distribution] = {}
    done: set[tuple[str, str]] = set()
    todo = [(name, "") for name in names]
    while todo:
        name, extra = todo.pop()
        key = canonicalize_name(name)
        if (key, extra) in done:
            continue
        done.add((key, extra))
        dist = found.setdefault(key, metadata.distribution(name))
        for text in dist.requires or []:
            requirement = Requirement(text)
            if requirement.marker and not requirement.marker.evaluate({"extra": extra}):
                continue
            for wanted in ("", *requirement.extras):
                todo.append((requirement.name, wanted))
    return list(found.values())


def make_staging(directory: Path, dists: list[metadata.Distribution]) -> Path:
    """A directory of symlinks to the top-level entries (packages, modules, .dist-info) of `dists`
    in the running environment's site-packages."""
    directory.mkdir(parents=True)
    site = Path(sysconfig.get_paths()["purelib"])
    for dist in dists:
        for file in dist.files or []:
            top = file.parts[0]
            link = directory / top
            if top in ("..", "__pycache__") or link.exists() or not (site / top).exists():
                continue
            link.symlink_to(site / top)
    return directory


def fresh_venv(path: Path, staging: Path) -> Path:
    """A new virtual environment with its own pip that sees `staging` through a .pth file. The
    setuptools that venv seeds is removed: it would hide the one torch requires."""
    subprocess.run([sys.executable, "-m", "venv", str(path)], check=True, capture_output=True)
    python = str(path / "bin" / "python")
    subprocess.run([python, "-m", "pip", "uninstall", "-q", "-y", "setuptools"], check=True,
                   capture_output=True)
    (_site_packages(path) / "_staged_from_project_venv.pth").write_text(f"{staging}\n")
    return path


def build_env(venv: Path) -> dict[str, str]:
    """The environment of a user who activated `venv`: its bin first on PATH, nvcc findable."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    path = env.get("PATH", "")
    if not shutil.which("nvcc", path=path) and Path("/usr/local/cuda/bin/nvcc").exists():
        path = f"/usr/local/cuda/bin{os.pathsep}{path}"
    env["PATH"] = f"{venv / 'bin'}{os.pathsep}{path}"
    env["VIRTUAL_ENV"] = str(venv)
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    jobs = os.environ.get("VESK_BUILD_JOBS") or str(len(os.sched_getaffinity(0)))
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", jobs)
    return env


def run_logged(command: str, cwd: Path, env: dict[str, str], log: Path) -> str:
    """Runs one shell command as a user would type it; fails the test with the log's tail."""
    done = subprocess.run(["bash", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=BUILD_TIMEOUT)
    with log.open("a") as f:
        f.write(f"$ {command}\n{done.stdout}\n")
    if done.returncode != 0:
        tail = "\n".join(done.stdout.splitlines()[-60:])
        pytest.fail(f"`{command}` exited with {done.returncode}; its output ends with:\n{tail}")
    return done.stdout


def copy_sources(destination: Path) -> Path:
    """The checkout's files as a clone has them (tracked and not ignored), without builds."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            cwd=ROOT, check=True, capture_output=True, text=True).stdout
    for name in filter(None, listed.split("\0")):
        source = ROOT / name
        if source.is_file():
            target = destination / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, target)
    return destination


def run_python(venv: Path, code: str, cwd: Path, *args: str) -> dict:
    """Runs `code` with the environment's interpreter and `args`; it prints one JSON object last."""
    done = subprocess.run([str(venv / "bin" / "python"), "-c", code, *args], cwd=cwd,
                          env=build_env(venv), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.splitlines()[-1])


def _requires(name: str) -> list[str]:
    """Names of what the installed distribution `name` requires without extras; [] if absent."""
    try:
        texts = metadata.requires(name) or []
    except metadata.PackageNotFoundError:
        return []
    requirements = [Requirement(text) for text in texts]
    return [r.name for r in requirements if not r.marker or r.marker.evaluate({"extra": ""})]


def _without(dists: list[metadata.Distribution], names: set[str]) -> list[metadata.Distribution]:
    return [d for d in dists if canonicalize_name(d.metadata["Name"]) not in names]


class Recipe:
    """The README's install and wheel commands, run once in a fresh environment."""

    def __init__(self, base: Path):
        self.base = base
        self.log = base / "recipe.log"
        named = set(recipe_requirements())
        # The build environment starts with torch and with what the recipe's packages depend on
        # (where the project's .venv has it), but without any package that the recipe names.
        wanted = ["torch"] + [dep for name in sorted(named) for dep in _requires(name)]
        self.build_staging = make_staging(base / "staging-build",
                                          _without(_closure(wanted), named | OWN_PACKAGES))
        # Another environment with the same torch, for the wheel.
        self.torch_staging = make_staging(base / "staging-torch",
                                          _without(_closure(["torch"]), OWN_PACKAGES))
        self.src = copy_sources(base / "src")
        self.build_venv = fresh_venv(base / "venv-build", self.build_staging)
        self.env = build_env(self.build_venv)
        install, wheel = sh_blocks()
        for command in install + wheel:
            run_logged(command, self.src, self.env, self.log)
        self.wheels = sorted((self.src / "dist").glob("vesk_mla-*.whl"))


@pytest.fixture(scope="module")
def recipe(tmp_path_factory) -> Recipe:
    return Recipe(tmp_path_factory.mktemp("install"))


def wheel_contents(wheel: Path) -> tuple[dict[str, str], list[str], str]:
    """(METADATA fields, file names, _build_info.py text) of a wheel."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        (meta_name,) = [n for n in names if n.endswith(".dist-info/METADATA")]
        header = archive.read(meta_name).decode().split("\n\n", 1)[0]
        build_info = archive.read("vesk_mla/_build_info.py").decode()
    fields: dict[str, str] = {}
    for line in header.splitlines():
        key, _, value = line.partition(": ")
        fields.setdefault(key, value)
    return fields, names, build_info


def project_table() -> dict:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)


# ---------------------------------------------------------------- the recipe
INSTALLED = r"""
import json
import torch
import vesk_mla
print(json.dumps({"version": vesk_mla.__version__, "package": vesk_mla.__file__}))
"""


def test_recipe_installs_the_package(recipe, tmp_path):
    report = run_python(recipe.build_venv, INSTALLED, tmp_path)
    assert report["version"] == project_table()["project"]["version"]
    assert Path(report["package"]).is_relative_to(_site_packages(recipe.build_venv))


def test_wheel_metadata(recipe):
    assert len(recipe.wheels) == 1, f"the wheel command leaves one wheel in dist/: {recipe.wheels}"
    wheel = recipe.wheels[0]
    project = project_table()["project"]
    assert wheel.name.endswith("-cp39-abi3-linux_x86_64.whl"), wheel.name
    fields, names, build_info = wheel_contents(wheel)
    assert fields["Name"] == "vesk_mla"
    assert fields["Version"] == project["version"]
    assert fields["Summary"] == project["description"]
    assert fields["Requires-Python"] == project["requires-python"] == ">=3.9"
    assert fields["Requires-Dist"] == "torch"
    modules = sorted(n for n in names if n.endswith(".abi3.so"))
    assert [re.sub(r"_[a-z0-9]{13}\.", "_TAG.", n) for n in modules] == [
        "vesk_mla/_vesk_mla_TAG.abi3.so", "vesk_mla/_vesk_sim_TAG.abi3.so"]
    assert f'VERSION = "{project["version"]}"' in build_info


CALL = r"""
import json, sys
import torch
import vesk_mla
from importlib import metadata
inputs = torch.load(sys.argv[1])
plan, num_splits = vesk_mla.get_mla_metadata(inputs["seqlens_k"], inputs["rows"], 1)
kcache = inputs["kcache"]
out, lse = vesk_mla.mha_fwd_kvcache_mla(inputs["q"], kcache, kcache[..., :512], 512,
                                        inputs["seqlens_k"], inputs["block_table"],
                                        inputs["scale"], False, plan, num_splits)
torch.save({"out": out, "lse": lse, "num_splits": num_splits}, sys.argv[2])
print(json.dumps({"version": vesk_mla.__version__, "dist_version": metadata.version("vesk_mla"),
                  "package": vesk_mla.__file__, "torch": torch.__version__}))
"""


def test_wheel_installs_into_another_environment_and_serves_a_simulated_call(recipe, tmp_path):
    venv = fresh_venv(tmp_path / "venv", recipe.torch_staging)
    run_logged(f"pip install {recipe.wheels[0]}", tmp_path, build_env(venv), tmp_path / "log")

    gen = torch.Generator().manual_seed(20)
    seqlens = [70, 1]
    inputs = {
        "q": torch.randn(2, 1, 16, 576, generator=gen).to(torch.bfloat16),
        "kcache": torch.randn(4, 64, 1, 576, generator=gen).to(torch.bfloat16),
        "block_table": torch.tensor([[2, 0], [3, -1]], dtype=torch.int32),
        "seqlens_k": torch.tensor(seqlens, dtype=torch.int32),
        "rows": 16,
        "scale": float(torch.tensor(576 ** -0.5, dtype=torch.float32)),
    }
    torch.save(inputs, tmp_path / "inputs.pt")
    report = run_python(venv, CALL, tmp_path, str(tmp_path / "inputs.pt"),
                        str(tmp_path / "results.pt"))

    version = project_table()["project"]["version"]
    assert report["version"] == report["dist_version"] == version
    assert Path(report["package"]).is_relative_to(_site_packages(venv)), report["package"]
    assert report["torch"] == torch.__version__

    results = torch.load(tmp_path / "results.pt")
    ref = reference_attention(inputs["q"], inputs["kcache"], inputs["block_table"],
                              inputs["seqlens_k"], inputs["scale"], False)
    assert results["out"].shape == (2, 1, 16, HEAD_SIZE_V)
    result = compare(results["out"], results["lse"], ref, torch.bfloat16,
                     splits_per_sequence(results["num_splits"]))
    assert result.ok, result.message


# ---------------------------------------------------------------- without the simulated twin
# Reads the installed _build_info.py and loads the CUDA module by itself (the package's own import
# is not what this checks): its operators register.
CUDA_ONLY = r"""
import json
import torch
import vesk_mla
try:
    vesk_mla.get_mla_metadata(torch.ones(2, dtype=torch.int32), 16, 1)
    refusal = None
except RuntimeError as exc:
    refusal = str(exc)
ops = getattr(torch.ops, vesk_mla._build_info.CUDA_MODULE)
print(json.dumps({"sim_module": vesk_mla._build_info.SIM_MODULE, "version": vesk_mla.__version__,
                  "devices": list(vesk_mla.available_devices()), "refusal": refusal,
                  "ops": [name for name in ("get_mla_metadata", "mha_fwd_kvcache_mla")
                          if hasattr(ops, name) and hasattr(torch.ops.vesk_mla, name)]}))
"""


@pytest.mark.parametrize("defines,message", [
    # Boost.Context not there: AUTO builds the CUDA module alone and says so once.
    ("-C cmake.define.VESK_BUILD_SIM=AUTO -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_Boost=ON", 1),
    # Left out on purpose: nothing to say.
    ("-C cmake.define.VESK_BUILD_SIM=OFF -C cmake.define.CMAKE_DISABLE_FIND_PACKAGE_Boost=OFF", 0),
], ids=["no-boost-context", "sim-off"])
def test_build_without_the_simulated_twin(recipe, tmp_path, defines, message):
    output = run_logged(f"pip wheel -v --no-build-isolation --no-deps {defines} -w {tmp_path} .",
                        recipe.src, recipe.env, recipe.log)
    assert output.count(NO_BOOST_MESSAGE) == message, output[-3000:]
    (wheel,) = tmp_path.glob("vesk_mla-*.whl")
    _, names, build_info = wheel_contents(wheel)
    assert not [n for n in names if "_vesk_sim_" in n], names
    assert "SIM_MODULE = None" in build_info

    venv = fresh_venv(tmp_path / "venv", recipe.torch_staging)
    run_logged(f"pip install {wheel}", tmp_path, build_env(venv), tmp_path / "log")
    report = run_python(venv, CUDA_ONLY, tmp_path)
    assert report == {"sim_module": None, "version": project_table()["project"]["version"],
                      "devices": ["cuda"],
                      "refusal": "vesk_mla cannot serve cpu tensors: this build has no simulated "
                                 "device (built without Boost.Context, or with VESK_BUILD_SIM=OFF)",
                      "ops": ["get_mla_metadata", "mha_fwd_kvcache_mla"]}


# ---------------------------------------------------------------- build options
@pytest.fixture(scope="module")
def configure(tmp_path_factory):
    """Configures the checkout with CMake in one build directory (the compiler checks of the
    first run serve the others); returns (exit status, output)."""
    build = tmp_path_factory.mktemp("configure")
    tools = Path(sys.executable).parent
    env = build_env(tools.parent)
    ninja = shutil.which("ninja", path=env["PATH"])

    def run(*defines: str) -> tuple[int, str]:
        done = subprocess.run([str(tools / "cmake"), "-S", str(ROOT), "-B", str(build), "-G",
                               "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                               f"-DPython_EXECUTABLE={sys.executable}", *defines],
                              env=env, capture_output=True, text=True, timeout=600)
        return done.returncode, done.stdout + done.stderr

    return run


NEEDS_BOOST = "the simulated device needs Boost.Context 1.74 or newer"


@pytest.mark.parametrize("sim,tests,hide_boost,error", [
    # Asked for, not there.
    ("ON", "OFF", "ON", NEEDS_BOOST),
    # The C++ tests turn AUTO into ON.
    ("AUTO", "ON", "ON", NEEDS_BOOST),
    ("OFF", "ON", "OFF", "the C++ tests run on the simulated device"),
    ("MAYBE", "OFF", "OFF", 'VESK_BUILD_SIM is AUTO, ON or OFF, not "MAYBE"'),
], ids=["on-without-boost", "tests-without-boost", "tests-with-sim-off", "bad-value"])
def test_build_option_refusals(configure, sim, tests, hide_boost, error):
    status, output = configure(f"-DVESK_BUILD_SIM={sim}", f"-DVESK_BUILD_TESTS={tests}",
                               f"-DCMAKE_DISABLE_FIND_PACKAGE_Boost={hide_boost}")
    assert status != 0
    assert error in " ".join(output.split()), output[-3000:]


# ---------------------------------------------------------------- one set of pins
def test_build_requirements_named_alike():
    """README's recipe and pyproject.toml's build requirements name the same packages at the
    versions requirements-dev.txt pins (the versions the tests run with)."""
    pins = {}
    for line in (ROOT / "requirements-dev.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            requirement = Requirement(line)
            pins[canonicalize_name(requirement.name)] = str(requirement.specifier)
    build = {canonicalize_name(r.name): str(r.specifier)
             for r in map(Requirement, project_table()["build-system"]["requires"])}
    recipe = {name: str(r.specifier) for name, r in recipe_requirements().items()}

    assert build.pop("torch") == "", "the build uses the environment's torch, whichever it is"
    assert {"scikit-build-core", "cmake", "ninja", "nvidia-cutlass"} <= set(build)
    assert recipe == build
    assert {name: pins.get(name) for name in build} == build

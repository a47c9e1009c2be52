"""The real engine for tests and benchmarks.

engine_build() runs scripts/build-engine.sh (seconds once the build is
cached) and returns where the engine build archive and the engine source are;
tiny_model() makes a tiny model with the source's gguf-py, cached beside the
build; unpack() lays an archive out for running the engine directly.

    build = engine_build()
    chat = tiny_model(build, "chat")
    exe = unpack(build, tmp_path / "engine")
    subprocess.Popen([exe, "--model", chat, "--port", "8080"], env=library_env(exe))
"""

import hashlib
import os
import subprocess
import tarfile
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("MORVALIN_SOURCE_DIR") or os.path.abspath(os.path.join(HERE, "..", ".."))
MODEL_SCRIPT = os.path.join(SOURCE_DIR, "scripts", "make-tiny-model.py")
PYTHON = "/usr/bin/python3"


@dataclass
class EngineBuild:
    dir: str  # the cache directory of one engine source commit
    archive: str  # the engine build archive (tar.gz, build/bin/...)
    sha256: str  # of the archive's llama-server executable
    src: str  # the engine source (gguf-py, vocabulary files)


def engine_build(timeout=3600):
    """Builds the engine once (or finds it cached) and returns its EngineBuild."""
    out = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "build-engine.sh")], check=True,
                         stdout=subprocess.PIPE, text=True, timeout=timeout).stdout
    d = out.strip().splitlines()[-1]
    with open(os.path.join(d, "llama-server.sha256")) as f:
        sha = f.read().strip()
    return EngineBuild(dir=d, archive=os.path.join(d, "llama-server.tar.gz"), sha256=sha, src=os.path.join(d, "src"))


def _script_hash():
    with open(MODEL_SCRIPT, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


def tiny_model(build, kind="chat"):
    """Path of the tiny chat or embedding model ("chat"/"embed"), made when the
    cache lacks it. The cache is keyed by the script's content, so a changed
    script makes new models."""
    folder = os.path.join(build.dir, "models", _script_hash())
    path = os.path.join(folder, "tiny-%s.gguf" % kind)
    if os.path.exists(path):
        return path
    os.makedirs(folder, exist_ok=True)
    args = [PYTHON, MODEL_SCRIPT, "--vocab", os.path.join(build.src, "models", "ggml-vocab-llama-spm.gguf"),
            "--out", path]
    if kind == "embed":
        args.append("--embeddings")
    env = dict(os.environ, PYTHONPATH=os.path.join(build.src, "gguf-py"))
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL, timeout=300)
    return path


def file_sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def unpack(build, dest):
    """Unpacks the archive's build/bin into dest and returns the executable's path."""
    dest = str(dest)
    os.makedirs(dest, exist_ok=True)
    with tarfile.open(build.archive) as t:
        for m in t.getmembers():
            if not (m.isfile() or m.issym()):
                continue
            m.name = os.path.basename(m.name)
            t.extract(m, dest)
    return os.path.join(dest, "llama-server")


def library_env(exe, base=None):
    """An environment in which exe finds its libraries beside it (the archive has no RUNPATH)."""
    env = dict(os.environ if base is None else base)
    env["LD_LIBRARY_PATH"] = os.path.dirname(exe)
    return env

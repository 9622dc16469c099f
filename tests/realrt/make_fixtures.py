#!/usr/bin/env python3
"""Write the stand-in model files (and optionally body models and test clips)
that Movelta's pipeline graphs need on a ComfyUI running the stand-in nodes.

Run it with the assembled ComfyUI's Python (it needs numpy):

    DIR/ComfyUI/.venv/bin/python tests/realrt/make_fixtures.py DIR/ComfyUI \
        [--body-models DIR/ComfyUI/models/motion_capture/body_models/smplx] \
        [--smpl-models DIR/ComfyUI/models/motion_capture/body_models/smpl] \
        [--videos /tmp/clips] [--install-nodes]

Without options it writes only the model files under <ComfyUI>/models:
    checkpoints/sam3.1_multiplex_fp16.safetensors   (the stand-in checkpoint marker)
    detection/sam_3d_body_dinov3_bf16.safetensors
    motion_capture/{gvhmr,vitpose,hmr2}.safetensors
"""

import argparse
import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
STANDINS = HERE / "standins"
PACKS = ["ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite", "movelta-standin-core"]

# Must match MARKER in standins/movelta-standin-core/__init__.py
CHECKPOINT_MARKER = b"MOVELTA-STANDIN-CHECKPOINT"

MODEL_FILES = {
    "checkpoints/sam3.1_multiplex_fp16.safetensors": CHECKPOINT_MARKER + b"\nsam3.1 multiplex stand-in\n",
    "detection/sam_3d_body_dinov3_bf16.safetensors": b"movelta stand-in: SAM 3D Body weights\n",
    "motion_capture/gvhmr.safetensors": b"movelta stand-in: GVHMR weights\n",
    "motion_capture/vitpose.safetensors": b"movelta stand-in: ViTPose weights\n",
    "motion_capture/hmr2.safetensors": b"movelta stand-in: HMR2 weights\n",
}

# SMPL-X: 55 joints (22 body, jaw, 2 eyes, 2 x 15 finger joints)
SMPLX_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 15, 15, 15,
                 20, 25, 26, 20, 28, 29, 20, 31, 32, 20, 34, 35, 20, 37, 38,
                 21, 40, 41, 21, 43, 44, 21, 46, 47, 21, 49, 50, 21, 52, 53]
SMPLX_VERTICES = 10475
SMPLX_FACES = 20908
# SMPL: 24 joints
SMPL_PARENTS = [-1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 12, 13, 14, 16, 17, 18, 19, 20, 21]
SMPL_VERTICES = 6890
SMPL_FACES = 13776


def write_models(comfy_dir):
    models = comfy_dir / "models"
    for rel, content in MODEL_FILES.items():
        path = models / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        print(f"wrote {path}")


def _write_body_model_set(target, prefix, parents, vertices, faces):
    import numpy as np

    target.mkdir(parents=True, exist_ok=True)
    joints = len(parents)
    kintree = np.stack([np.array(parents, dtype=np.int64), np.arange(joints, dtype=np.int64)])
    weights = np.zeros((vertices, joints), dtype=np.float64)
    weights[:, 0] = 1.0
    for gender in ("FEMALE", "MALE", "NEUTRAL"):
        path = target / f"{prefix}_{gender}.npz"
        np.savez_compressed(
            path,
            v_template=np.zeros((vertices, 3), dtype=np.float64),
            f=np.zeros((faces, 3), dtype=np.uint32),
            weights=weights,
            J_regressor=np.zeros((joints, vertices), dtype=np.float64),
            kintree_table=kintree,
            shapedirs=np.zeros((vertices, 3, 10), dtype=np.float64),
        )
        print(f"wrote {path} ({path.stat().st_size} bytes)")


def write_body_models(target):
    _write_body_model_set(target, "SMPLX", SMPLX_PARENTS, SMPLX_VERTICES, SMPLX_FACES)


def write_smpl_models(target):
    _write_body_model_set(target, "SMPL", SMPL_PARENTS, SMPL_VERTICES, SMPL_FACES)


def _ffmpeg_clip(path, fps, frames, with_square=True):
    """A dark clip with a bright upright block walking left to right; no audio."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        sys.exit("ffmpeg not found on PATH (apt-get install -y --no-install-recommends ffmpeg)")
    seconds = frames / fps + 0.5
    background = f"color=c=0x101418:s=160x120:r={fps}:d={seconds}"
    if with_square:
        graph = (f"[0][1]overlay=x='16+t*{96.0 / (frames / fps):.3f}':y=32:shortest=1,"
                 "format=yuv420p[v]")
        inputs = ["-f", "lavfi", "-i", background,
                  "-f", "lavfi", "-i", f"color=c=0xf0f0f0:s=24x64:r={fps}:d={seconds}"]
    else:
        graph = "[0]format=yuv420p[v]"
        inputs = ["-f", "lavfi", "-i", background]
    cmd = [ffmpeg, "-hide_banner", "-loglevel", "error", "-y", *inputs,
           "-filter_complex", graph, "-map", "[v]", "-frames:v", str(frames), "-an",
           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", str(fps), str(path)]
    result = subprocess.run(cmd)
    if result.returncode != 0:
        cmd[cmd.index("libx264")] = "mpeg4"
        subprocess.run(cmd, check=True)
    print(f"wrote {path} ({frames} frames at {fps} fps)")


def write_videos(target):
    target.mkdir(parents=True, exist_ok=True)
    _ffmpeg_clip(target / "person_25fps.mp4", 25, 40)
    _ffmpeg_clip(target / "person_60fps.mp4", 60, 90)
    _ffmpeg_clip(target / "empty_25fps.mp4", 25, 25, with_square=False)


def install_nodes(comfy_dir):
    custom_nodes = comfy_dir / "custom_nodes"
    for pack in PACKS:
        dest = custom_nodes / pack
        if dest.exists():
            shutil.rmtree(dest)
        shutil.copytree(STANDINS / pack, dest, ignore=shutil.ignore_patterns("__pycache__"))
        print(f"installed {dest}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("comfyui", type=Path, help="the ComfyUI source tree (the comfy-cli workspace)")
    parser.add_argument("--body-models", type=Path, metavar="DIR",
                        help="also write stand-in SMPLX_{FEMALE,MALE,NEUTRAL}.npz into DIR")
    parser.add_argument("--smpl-models", type=Path, metavar="DIR",
                        help="also write stand-in SMPL_{FEMALE,MALE,NEUTRAL}.npz into DIR "
                             "(the loader accepts either a full SMPL or a full SMPL-X set)")
    parser.add_argument("--videos", type=Path, metavar="DIR",
                        help="also write test clips into DIR: person_25fps.mp4 (40 frames), "
                             "person_60fps.mp4 (90 frames), empty_25fps.mp4 (25 dark frames)")
    parser.add_argument("--install-nodes", action="store_true",
                        help="also copy the stand-in packs into <comfyui>/custom_nodes")
    args = parser.parse_args(argv)
    comfy_dir = args.comfyui.resolve()
    if not (comfy_dir / "main.py").is_file():
        parser.error(f"{comfy_dir} does not look like a ComfyUI tree (no main.py)")
    write_models(comfy_dir)
    if args.body_models:
        write_body_models(args.body_models)
    if args.smpl_models:
        write_smpl_models(args.smpl_models)
    if args.videos:
        write_videos(args.videos)
    if args.install_nodes:
        install_nodes(comfy_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())

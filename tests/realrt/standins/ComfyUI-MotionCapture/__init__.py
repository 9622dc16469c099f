"""Stand-in for ComfyUI-MotionCapture (GVHMR) as pinned by Movelta.

Same node classes, inputs, outputs, file names and error messages as the real
pack's LoadGVHMRModels, GVHMRInference and SMPLToGLB, with trivial CPU work:
no model is loaded and nothing is downloaded. GVHMRInference derives a walking
motion from where the mask is in each frame; SMPLToGLB turns any SMPL
parameter file into a small animated, skinned GLB.

Every node honours <ComfyUI>/standin-control.json (see
movelta-standin-core/standin_shared.py).
"""

import importlib.machinery
import logging
import os
import sys
import types
from pathlib import Path

import numpy as np

import folder_paths


def _load_shared():
    name = "movelta_standin_shared"
    module = sys.modules.get(name)
    if module is None:
        custom_nodes = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        path = os.path.join(custom_nodes, "movelta-standin-core", "standin_shared.py")
        loader = importlib.machinery.SourceFileLoader(name, path)
        module = types.ModuleType(name)
        module.__file__ = path
        module.__loader__ = loader
        sys.modules[name] = module
        try:
            loader.exec_module(module)
        except BaseException:
            del sys.modules[name]
            raise
    return module


shared = _load_shared()
Log = logging.getLogger("MotionCapture")

MODELS_DIR = Path(folder_paths.models_dir) / "motion_capture"
os.makedirs(str(MODELS_DIR), exist_ok=True)
folder_paths.add_model_folder_path("motion_capture", str(MODELS_DIR))

CATEGORY = "MotionCapture/GVHMR"


class LoadGVHMRModels(shared.StandinNode):
    """Checks the GVHMR checkpoints and body models; returns their paths."""

    CONTROL_KEY = "LoadGVHMRModels"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {},
            "optional": {
                "model_path_override": ("STRING", {"default": "", "multiline": False,
                                                   "tooltip": "Optional: Override default model checkpoint path"}),
                "precision": (["auto", "bf16", "fp16", "fp32"], {"default": "auto"}),
                "attention": (["auto", "sdpa", "flash_attn", "sage"], {"default": "auto"}),
                "load_dpvo": ("BOOLEAN", {"default": False,
                                          "tooltip": "Download DPVO model for moving camera scenarios (~100MB)"}),
            },
        }

    RETURN_TYPES = ("GVHMR_CONFIG",)
    RETURN_NAMES = ("config",)
    FUNCTION = "execute"
    CATEGORY = CATEGORY

    @staticmethod
    def check_smpl_models():
        smpl_dir = MODELS_DIR / "body_models" / "smpl"
        smplx_dir = MODELS_DIR / "body_models" / "smplx"
        smpl_files = ["SMPL_FEMALE.npz", "SMPL_MALE.npz", "SMPL_NEUTRAL.npz"]
        smplx_files = ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"]
        for folder, names in ((smpl_dir, smpl_files), (smplx_dir, smplx_files)):
            for filename in names:
                if not (folder / filename).exists():
                    Log.warning(f"[LoadGVHMRModels] Could not auto-download {filename} "
                                "(stand-in: nothing is ever downloaded)")
        smpl_exists = all((smpl_dir / f).exists() for f in smpl_files)
        smplx_exists = all((smplx_dir / f).exists() for f in smplx_files)
        if not (smpl_exists or smplx_exists):
            error_msg = (
                "\n" + "=" * 80 + "\n"
                "SMPL Body Models Not Found!\n\n"
                "Attempted auto-download from HuggingFace but failed.\n"
                "You can manually download SMPL models:\n\n"
                "Option 1: Run install.py script\n"
                "  cd ComfyUI/custom_nodes/ComfyUI-MotionCapture\n"
                "  python install.py\n\n"
                "Option 2: Manual download (official sources)\n"
                "  1. Visit https://smpl.is.tue.mpg.de/ and register\n"
                "  2. Visit https://smpl-x.is.tue.mpg.de/ and register\n"
                "  3. Place files in:\n"
                f"     {smpl_dir}/\n"
                f"     {smplx_dir}/\n\n"
                f"See {MODELS_DIR}/README.md for detailed instructions.\n"
                + "=" * 80
            )
            raise FileNotFoundError(error_msg)
        Log.info("[LoadGVHMRModels] SMPL body models found")

    def execute(self, model_path_override="", precision="auto", attention="auto", load_dpvo=False):
        self.control()
        Log.info("[LoadGVHMRModels] Checking GVHMR models...")
        gvhmr_path = MODELS_DIR / "gvhmr.safetensors"
        vitpose_path = MODELS_DIR / "vitpose.safetensors"
        hmr2_path = MODELS_DIR / "hmr2.safetensors"
        if model_path_override and model_path_override.strip():
            gvhmr_path = Path(model_path_override)
        for name, path in (("gvhmr", gvhmr_path), ("vitpose", vitpose_path), ("hmr2", hmr2_path)):
            if path.exists():
                Log.info(f"[LoadGVHMRModels] {name} found at {path}")
            else:
                Log.error(f"[LoadGVHMRModels] Failed to download {name}: stand-in never downloads")

        self.check_smpl_models()

        if not all([gvhmr_path.exists(), vitpose_path.exists(), hmr2_path.exists()]):
            raise FileNotFoundError(
                "Not all required models are available. "
                "Please check error messages above or run install.py script."
            )
        Log.info("[LoadGVHMRModels] All models verified!")

        dpvo_dir = ""
        if load_dpvo:
            dpvo_path = MODELS_DIR / "dpvo"
            if (dpvo_path / "dpvo.pth").exists():
                dpvo_dir = str(dpvo_path)
            else:
                Log.warning("[LoadGVHMRModels] DPVO requested but checkpoint not available")

        config = {
            "models_dir": str(MODELS_DIR),
            "gvhmr_path": str(gvhmr_path),
            "vitpose_path": str(vitpose_path),
            "hmr2_path": str(hmr2_path),
            "body_models_path": str(MODELS_DIR / "body_models"),
            "precision": precision,
            "attention": attention,
            "dpvo_dir": dpvo_dir,
        }
        return (config,)


def _mask_box(mask):
    """[x0, y0, x1, y1] of the mask's white pixels, or None."""
    rows = np.flatnonzero(mask.any(axis=1))
    cols = np.flatnonzero(mask.any(axis=0))
    if len(rows) == 0:
        return None
    return [int(cols[0]), int(rows[0]), int(cols[-1]) + 1, int(rows[-1]) + 1]


class GVHMRInference(shared.StandinNode):
    """Writes smpl_params_NNNN.npz; never raises (errors come back in `info`)."""

    CONTROL_KEY = "GVHMRInference"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "video": ("VIDEO", {"tooltip": "Input video (e.g. from Load Video node)."}),
                "video_mask": ("VIDEO", {"tooltip": "Mask video where the person is white on black background."}),
                "config": ("GVHMR_CONFIG",),
                "moving_camera": ("BOOLEAN", {"default": False}),
            },
            "optional": {
                "focal_length_mm": ("INT", {"default": 0, "min": 0, "max": 300}),
                "bbox_scale": ("FLOAT", {"default": 1.2, "min": 1.0, "max": 2.0, "step": 0.1}),
                "vo_method": (["simple_vo", "dpvo"], {"default": "simple_vo"}),
                "vo_scale": ("FLOAT", {"default": 0.5, "min": 0.1, "max": 1.0, "step": 0.1}),
                "vo_step": ("INT", {"default": 8, "min": 1, "max": 30}),
                "intrinsics": ("INTRINSICS",),
                "chunk_size": ("INT", {"default": 32, "min": 1, "max": 200, "step": 1}),
            },
        }

    RETURN_TYPES = ("STRING", "STRING", "STRING")
    RETURN_NAMES = ("npz_path", "camera_npz_path", "info")
    FUNCTION = "execute"
    CATEGORY = CATEGORY

    def execute(self, video, video_mask, config, moving_camera=False, focal_length_mm=0, bbox_scale=1.2,
                vo_method="simple_vo", vo_scale=0.5, vo_step=8, intrinsics=None, chunk_size=32):
        try:
            control = self.control()
            static_camera = not moving_camera
            # 0.3.64's VideoFromFile has no get_frame_count(): decode both instead.
            frames = video.get_components().images
            masks = video_mask.get_components().images
            count = min(int(frames.shape[0]), int(masks.shape[0]))
            if int(frames.shape[0]) != int(masks.shape[0]):
                Log.warning(f"[GVHMRInference] Video frames ({frames.shape[0]}) != mask frames "
                            f"({masks.shape[0]}). Using minimum.")
            if count == 0:
                raise ValueError("The video has no frames")
            height, width = int(frames.shape[1]), int(frames.shape[2])
            mask_h, mask_w = int(masks.shape[1]), int(masks.shape[2])
            Log.info(f"[GVHMRInference] Processing {count} frames @ {width}x{height}, static_camera={static_camera}")

            pbar = shared.progress_bar(count, control)
            white = (masks[:count].mean(dim=-1) * 255.0 > 127.0).numpy()
            if not white.any():
                raise RuntimeError("No person in the mask video: every mask frame is black")
            # The real node's two passes over the frames, chunk by chunk, told
            # in its log as it tells them (its lines at the pinned commit).
            chunk = max(1, int(chunk_size))
            chunks = [(a, min(a + chunk, count)) for a in range(0, count, chunk)]
            Log.info(f"[GVHMRInference] Pass 1/2 (ViTPose): {count} frames in chunks of {chunk}...")
            centres, depth = [], []
            for start, end in chunks:
                Log.info(f"[GVHMRInference] ViTPose chunk [{start}:{end}] ({end - start} frames)")
                for i in range(start, end):
                    shared.check_interrupt()
                    box = _mask_box(white[i]) or [0, 0, mask_w, mask_h]
                    centres.append(((box[0] + box[2]) / (2.0 * mask_w), (box[1] + box[3]) / (2.0 * mask_h)))
                    depth.append(2.5 / max((box[3] - box[1]) / mask_h, 0.05))
                    pbar.update(1)
            Log.info(f"[GVHMRInference] Pass 2/2 (HMR2): {len(chunks)} chunks...")
            for i, (start, end) in enumerate(chunks):
                Log.info(f"[GVHMRInference] HMR2 chunk {i + 1}/{len(chunks)}")
                shared.pace(shared.step_seconds(control) * (end - start))
            Log.info(f"[GVHMRInference] Running GVHMR model (static_cam={static_camera})...")

            rotations, offsets = shared.walk_cycle(count, centres)
            global_orient = shared.axis_angle_from_quat(rotations[:, 0]).astype(np.float32)
            body_pose = shared.axis_angle_from_quat(rotations[:, 1:22]).reshape(count, 63).astype(np.float32)
            transl = offsets.astype(np.float32)
            transl_incam = transl + np.stack([np.zeros(count), np.zeros(count), np.asarray(depth)], 1)
            save = {
                "body_pose": body_pose,
                "betas": np.zeros((count, 10), dtype=np.float32),
                "global_orient": global_orient,
                "transl": transl,
                "global_orient_incam": global_orient.copy(),
                "transl_incam": transl_incam.astype(np.float32),
            }

            output_dir = Path(folder_paths.get_output_directory())
            output_dir.mkdir(parents=True, exist_ok=True)
            npz_path = output_dir / shared.next_numbered_name(output_dir, "smpl_params", ".npz")
            camera_npz_path_str = ""
            if not static_camera:
                focal = max(width, height) if not focal_length_mm else focal_length_mm * width / 36.0
                K = np.tile(np.array([[focal, 0, width / 2.0], [0, focal, height / 2.0], [0, 0, 1]],
                                     dtype=np.float32), (count, 1, 1))
                cam = {
                    "R_cam2world": np.tile(np.eye(3, dtype=np.float32), (count, 1, 1)),
                    "t_cam2world": np.zeros((count, 3), dtype=np.float32),
                    "K_fullimg": K,
                    "img_width": np.array([width]),
                    "img_height": np.array([height]),
                }
                save.update(cam)
                camera_npz_path = output_dir / shared.next_numbered_name(output_dir, "camera_trajectory", ".npz")
                np.savez(str(camera_npz_path), **cam)
                camera_npz_path_str = str(camera_npz_path)
            np.savez(str(npz_path), **save)
            Log.info(f"[GVHMRInference] Saved SMPL params to: {npz_path}")
            Log.info("[GVHMRInference] Inference complete!")

            info = (
                f"GVHMR Inference Complete\n"
                f"Frames processed: {count}\n"
                f"Static camera: {static_camera}\n"
                f"VO method: {'N/A (static)' if static_camera else vo_method}\n"
                f"Device: cpu\n"
                f"NPZ saved: {npz_path}\n"
            )
            return (str(npz_path), camera_npz_path_str, info)
        except Exception as e:
            error_msg = f"GVHMR Inference failed: {str(e)}"
            Log.error(error_msg, exc_info=True)
            return ("", "", error_msg)


class SMPLToGLB(shared.StandinNode):
    """Writes smpl_anim_NNNN.glb; shows nothing in the UI (no history output)."""

    CONTROL_KEY = "SMPLToGLB"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "npz_path": ("STRING", {"default": "", "multiline": False,
                                        "tooltip": "Path to .npz file with SMPL parameters (from GVHMR Inference)"}),
            },
            "optional": {
                "fps": ("INT", {"default": 30, "min": 1, "max": 120, "step": 1,
                                "tooltip": "Animation frames per second"}),
            },
        }

    RETURN_TYPES = ("STRING",)
    RETURN_NAMES = ("glb_path",)
    FUNCTION = "execute"
    OUTPUT_NODE = True
    CATEGORY = CATEGORY

    def execute(self, npz_path="", fps=30):
        self.control()
        if not npz_path or not npz_path.strip():
            raise ValueError("npz_path is required")
        npz_file = Path(npz_path)
        if not npz_file.exists():
            raise FileNotFoundError(f"NPZ file not found: {npz_file}")

        # The same keys as the real node reads, so a malformed file fails the same way.
        data = np.load(str(npz_file))
        body_pose = data["body_pose"]
        global_orient = data["global_orient"]
        if "betas" not in data.files:
            raise KeyError("betas is not a file in the archive")
        transl = data.get("transl", None)
        num_frames = int(body_pose.shape[0])
        if transl is None:
            transl = np.zeros((num_frames, 3), dtype=np.float32)

        smplx_path = Path(folder_paths.models_dir) / "motion_capture" / "body_models" / "smplx" / "SMPLX_NEUTRAL.npz"
        if not smplx_path.exists():
            raise FileNotFoundError(f"SMPLX model not found: {smplx_path}")
        # The body model is read but not used: the mesh is the synthetic SMPL-sized body.
        smplx = np.load(str(smplx_path), allow_pickle=True)
        for key in ("v_template", "shapedirs", "J_regressor", "weights", "kintree_table"):
            if key not in smplx.files:
                raise KeyError(f"{key} is not a file in the archive")

        full_pose = np.concatenate([global_orient.reshape(-1, 1, 3), body_pose.reshape(-1, 21, 3)], axis=1)
        rotations = shared.quat_from_axis_angle(full_pose).astype(np.float32)
        root = (np.asarray(transl, dtype=np.float32).reshape(num_frames, 3)
                + shared.REST_POSITIONS[0].astype(np.float32))
        glb = shared.body_shapes.smpl_glb(rotations, root, fps)

        output_dir = Path(folder_paths.get_output_directory())
        glb_path = output_dir / shared.next_numbered_name(output_dir, "smpl_anim", ".glb")
        shared.write_file_atomic(glb_path, glb)
        Log.info(f"[SMPLToGLB] Wrote {glb_path.name}: {num_frames} frames, {shared.NUM_JOINTS} joints, "
                 f"{shared.body_shapes.SMPL_VERTICES} vertices, fps={fps}")
        return (str(glb_path),)


NODE_CLASS_MAPPINGS = {
    "LoadGVHMRModels": LoadGVHMRModels,
    "GVHMRInference": GVHMRInference,
    "SMPLToGLB": SMPLToGLB,
}

NODE_DISPLAY_NAME_MAPPINGS = {
    "LoadGVHMRModels": "Load GVHMR Models",
    "GVHMRInference": "GVHMR Inference",
    "SMPLToGLB": "SMPL to GLB Animation",
}

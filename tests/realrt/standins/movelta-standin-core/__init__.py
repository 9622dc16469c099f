"""Stand-ins for the SAM3 / SAM 3D Body core nodes that ComfyUI 0.3.64 lacks.

Class names, input names and types follow the newer ComfyUI core
(comfy_extras/nodes_sam3.py and nodes_sam3d_body.py); the work behind them is
trivial CPU work on the frames:

* CheckpointLoaderSimple (core) returns a stand-in MODEL and CLIP for any
  checkpoint file that starts with MARKER (see _patch_checkpoint_loader).
* SAM3_VideoTrack "tracks" the non-background pixels of each frame when the
  prompt names a person (as several people side by side when the control
  file says "people").
* SAM3DBody_Predict turns each tracked box into a synthetic walking pose.
* BuildPoseFile writes output/preview3d_<32 hex>.glb (shaped like the real
  writer's, see body_shapes.py) itself and returns that file name as a
  STRING, because the 0.3.64 Preview3D only echoes a string.

Every node honours <ComfyUI>/standin-control.json (see standin_shared.py).
"""

import importlib.machinery
import logging
import os
import sys
import types
import uuid

import numpy as np
import torch

import comfy.sd
import folder_paths


def _load_shared():
    name = "movelta_standin_shared"
    module = sys.modules.get(name)
    if module is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_shared.py")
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
log = logging.getLogger("movelta.standin")

MARKER = b"MOVELTA-STANDIN-CHECKPOINT"

# Newer ComfyUI registers models/detection for the SAM 3D Body weights.
if "detection" not in folder_paths.folder_names_and_paths:
    folder_paths.folder_names_and_paths["detection"] = (
        [os.path.join(folder_paths.models_dir, "detection")],
        folder_paths.supported_pt_extensions,
    )


# ---------------------------------------------------------------------------
# Stand-in checkpoint: MODEL and CLIP objects
# ---------------------------------------------------------------------------

class StandinSam3Model:
    """What CheckpointLoaderSimple hands out as MODEL for a marker checkpoint."""

    def __init__(self, path):
        self.checkpoint_path = path

    def __repr__(self):
        return f"StandinSam3Model({os.path.basename(self.checkpoint_path)!r})"


class StandinClip:
    """Enough of comfy.sd.CLIP for CLIPTextEncode; keeps the prompt text."""

    PROMPT_KEY = "standin_prompt"

    def __init__(self, path):
        self.checkpoint_path = path

    def tokenize(self, text, return_word_ids=False, **kwargs):
        return {"standin_text": str(text)}

    def encode_from_tokens_scheduled(self, tokens, unprojected=False, add_dict={}, show_pbar=True):
        text = tokens.get("standin_text", "") if isinstance(tokens, dict) else ""
        extra = {
            "pooled_output": torch.zeros(1, 1024),
            "attention_mask": torch.ones(1, 32, dtype=torch.int64),
            self.PROMPT_KEY: text,
        }
        extra.update(add_dict)
        return [[torch.zeros(1, 32, 1024), extra]]

    def encode_from_tokens(self, tokens, return_pooled=False, return_dict=False):
        cond = self.encode_from_tokens_scheduled(tokens)[0]
        if return_dict:
            return {"cond": cond[0], **cond[1]}
        if return_pooled:
            return cond[0], cond[1]["pooled_output"]
        return cond[0]


def is_marker_checkpoint(path):
    try:
        with open(path, "rb") as f:
            return f.read(len(MARKER)) == MARKER
    except OSError:
        return False


def _patch_checkpoint_loader():
    original = comfy.sd.load_checkpoint_guess_config
    if getattr(original, "_movelta_standin", False):
        return

    def load_checkpoint_guess_config(ckpt_path, output_vae=True, output_clip=True, *args, **kwargs):
        if is_marker_checkpoint(ckpt_path):
            log.info("[standin] %s is a stand-in checkpoint: returning a stand-in MODEL and CLIP", ckpt_path)
            return (StandinSam3Model(ckpt_path), StandinClip(ckpt_path) if output_clip else None, None, None)
        return original(ckpt_path, output_vae, output_clip, *args, **kwargs)

    load_checkpoint_guess_config._movelta_standin = True
    load_checkpoint_guess_config.__wrapped__ = original
    comfy.sd.load_checkpoint_guess_config = load_checkpoint_guess_config


_patch_checkpoint_loader()


# ---------------------------------------------------------------------------
# SAM3 video tracking
# ---------------------------------------------------------------------------

PERSON_WORDS = {"person", "people", "persons", "human", "humans", "man", "men", "woman", "women",
                "boy", "girl", "child", "kid", "body", "dancer", "player", "athlete"}


def _prompt_terms(conditioning):
    """The comma-separated prompt terms CLIPTextEncode saw, or None when unknown."""
    if not conditioning:
        return None
    texts = [c[1].get(StandinClip.PROMPT_KEY) for c in conditioning
             if isinstance(c, (list, tuple)) and len(c) > 1 and isinstance(c[1], dict)]
    texts = [t for t in texts if t is not None]
    if not texts:
        return None
    terms = []
    for text in texts:
        for term in str(text).split(","):
            term = term.rsplit(":", 1)[0] if ":" in term and term.rsplit(":", 1)[1].strip().isdigit() else term
            term = term.strip().lower()
            if term:
                terms.append(term)
    return terms


def _names_a_person(terms):
    return any(word.strip(".!?;") in PERSON_WORDS for term in terms for word in term.split())


def _foreground(frame):
    """Pixels that stand out from the frame's typical (median) brightness."""
    lum = frame[..., 0] * 0.299 + frame[..., 1] * 0.587 + frame[..., 2] * 0.114
    return (lum - lum.median()).abs() > 0.2


def _box(mask):
    ys = torch.nonzero(mask.any(dim=1)).flatten()
    xs = torch.nonzero(mask.any(dim=0)).flatten()
    if len(xs) == 0:
        return None
    return [float(xs[0]), float(ys[0]), float(xs[-1] + 1), float(ys[-1] + 1)]


def _split_side_by_side(mask, people):
    """The figure's pixels as `people` people standing side by side: bands
    of the image holding equal shares of the figure's columns."""
    if people == 1:
        return mask[None]
    out = torch.zeros((people,) + tuple(mask.shape), dtype=torch.bool)
    xs = torch.nonzero(mask.any(dim=0)).flatten()
    if len(xs) == 0:
        return out
    edges = [int(xs[min(len(xs) - 1, (len(xs) * k) // people)]) for k in range(people)] + [mask.shape[1]]
    for k in range(people):
        out[k, :, edges[k]:edges[k + 1]] = mask[:, edges[k]:edges[k + 1]]
    return out


class SAM3_VideoTrack(shared.StandinNode):
    CONTROL_KEY = "SAM3_VideoTrack"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "images": ("IMAGE",),
                "model": ("MODEL",),
                "detection_threshold": ("FLOAT", {"default": 0.5, "min": 0.0, "max": 1.0, "step": 0.01}),
                "max_objects": ("INT", {"default": 4, "min": 0, "max": 64, "step": 1,
                                        "tooltip": "0 = no limit (64)"}),
                "detect_interval": ("INT", {"default": 1, "min": 1, "step": 1}),
            },
            "optional": {
                "initial_mask": ("MASK",),
                "conditioning": ("CONDITIONING",),
            },
        }

    RETURN_TYPES = ("SAM3_TRACK_DATA",)
    RETURN_NAMES = ("track_data",)
    FUNCTION = "track"
    CATEGORY = "image/detection"

    def track(self, images, model, detection_threshold=0.5, max_objects=4, detect_interval=1,
              initial_mask=None, conditioning=None):
        control = self.control()
        if initial_mask is None and conditioning is None:
            raise ValueError("Either initial_mask or conditioning must be provided")
        n, h, w = int(images.shape[0]), int(images.shape[1]), int(images.shape[2])
        pbar = shared.progress_bar(n, control)
        limit = 64 if int(max_objects) == 0 else int(max_objects)
        terms = _prompt_terms(conditioning)
        masks = torch.zeros((n, 1, h, w), dtype=torch.bool)

        if initial_mask is not None:
            first = initial_mask.reshape((-1,) + tuple(initial_mask.shape[-2:]))[:1].float()
            if tuple(first.shape[-2:]) != (h, w):
                first = torch.nn.functional.interpolate(first.unsqueeze(1), size=(h, w), mode="nearest")[:, 0]
            first = first[0] > 0.5
            for i in range(n):
                shared.check_interrupt()
                masks[i, 0] = first
                pbar.update(1)
        elif terms is None or _names_a_person(terms):
            people = max(1, int(control.get("people", 1) or 1))
            masks = torch.zeros((n, people, h, w), dtype=torch.bool)
            current = torch.zeros((people, h, w), dtype=torch.bool)
            for i in range(n):
                shared.check_interrupt()
                if i % max(1, int(detect_interval)) == 0:
                    current = _split_side_by_side(_foreground(images[i]), people)
                masks[i] = current
                pbar.update(1)
        else:
            log.info("[standin] SAM3_VideoTrack: prompt %r names no person, nothing to track", terms)
            pbar.update_absolute(n)

        present = masks.flatten(2).any(dim=2)            # [N, objects]
        keep = [k for k in range(masks.shape[1]) if present[:, k].any()][:limit]
        masks = masks[:, keep]
        present = present[:, keep]
        boxes = [[_box(masks[i, k]) if present[i, k] else None for k in range(len(keep))] for i in range(n)]
        scores = present.float().mean(dim=0) if keep else torch.zeros(0)
        track_data = {
            "masks": masks,
            "boxes": boxes,
            "scores": scores,
            "object_ids": list(range(len(keep))),
            "n_frames": n,
            "orig_size": (h, w),
            "prompt_terms": terms,
            "detection_threshold": float(detection_threshold),
        }
        log.info("[standin] SAM3_VideoTrack: %d frames, %d object(s)", n, len(keep))
        return (track_data,)


class SAM3_TrackToMask(shared.StandinNode):
    CONTROL_KEY = "SAM3_TrackToMask"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "track_data": ("SAM3_TRACK_DATA",),
                "object_indices": ("STRING", {"default": "",
                                              "tooltip": "Comma-separated object indices, e.g. 0,2,3. Empty = all."}),
            },
        }

    RETURN_TYPES = ("MASK",)
    RETURN_NAMES = ("masks",)
    FUNCTION = "to_mask"
    CATEGORY = "image/detection"

    def to_mask(self, track_data, object_indices=""):
        self.control()
        masks = track_data["masks"]
        n = int(track_data["n_frames"])
        h, w = track_data["orig_size"]
        count = int(masks.shape[1])
        text = (object_indices or "").strip()
        if text:
            wanted = []
            for part in text.split(","):
                part = part.strip()
                if part.lstrip("-").isdigit() and 0 <= int(part) < count:
                    wanted.append(int(part))
        else:
            wanted = list(range(count))
        if not wanted:
            return (torch.zeros((n, h, w), dtype=torch.float32),)
        return (masks[:, wanted].any(dim=1).float(),)


# ---------------------------------------------------------------------------
# SAM 3D Body
# ---------------------------------------------------------------------------

class StandinBodyModel:
    def __init__(self, path):
        self.model_path = path

    def __repr__(self):
        return f"StandinBodyModel({os.path.basename(self.model_path)!r})"


class SAM3DBody_Loader(shared.StandinNode):
    CONTROL_KEY = "SAM3DBody_Loader"

    @classmethod
    def INPUT_TYPES(cls):
        return {"required": {"model_file": (folder_paths.get_filename_list("detection"),)}}

    RETURN_TYPES = ("SAM3D_BODY_MODEL",)
    RETURN_NAMES = ("sam3d_body_model",)
    FUNCTION = "load"
    CATEGORY = "image/detection"

    def load(self, model_file):
        self.control()
        path = folder_paths.get_full_path_or_raise("detection", model_file)
        return (StandinBodyModel(path),)


def _boxes_from_detections(bboxes, n):
    """BOUNDING_BOX payload: dict | list[dict] | list[list[dict]] -> per-frame [[x0,y0,x1,y1], ...]."""
    if isinstance(bboxes, dict):
        frames = [[bboxes]]
    elif not bboxes:
        return None
    elif isinstance(bboxes[0], dict):
        frames = [bboxes]
    else:
        frames = list(bboxes)
    if len(frames) == 1:
        frames = frames * n
    frames = (frames + [[]] * n)[:n]
    return [[[float(d["x"]), float(d["y"]), float(d["x"] + d["width"]), float(d["y"] + d["height"])]
             for d in frame] for frame in frames]


class SAM3DBody_Predict(shared.StandinNode):
    CONTROL_KEY = "SAM3DBody_Predict"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "sam3d_body_model": ("SAM3D_BODY_MODEL",),
                "image": ("IMAGE",),
                "run_hand_refinement": ("BOOLEAN", {"default": True}),
                "fov": ("FLOAT", {"tooltip": "Vertical FoV in degrees. 0 = fall back to ~53 degrees."}),
                "batch_size": ("INT", {"default": 64, "min": 1, "max": 512, "step": 1}),
            },
            "optional": {
                "track_data": ("SAM3_TRACK_DATA",),
                "bboxes": ("BOUNDING_BOX", {"forceInput": True}),
            },
        }

    RETURN_TYPES = ("MHR_POSE_DATA",)
    RETURN_NAMES = ("mhr_pose_data",)
    FUNCTION = "predict"
    CATEGORY = "image/detection"

    def predict(self, sam3d_body_model, image, track_data=None, bboxes=None, run_hand_refinement=True,
                fov=0.0, batch_size=64):
        control = self.control()
        n, h, w = int(image.shape[0]), int(image.shape[1]), int(image.shape[2])
        # per frame: list of (track id, box)
        per_frame = None
        if track_data is not None:
            th, tw = track_data["orig_size"]
            sx, sy = w / float(tw), h / float(th)
            boxes = track_data["boxes"]
            per_frame = []
            for i in range(n):
                row = boxes[i] if i < len(boxes) else []
                per_frame.append([(k, [b[0] * sx, b[1] * sy, b[2] * sx, b[3] * sy])
                                  for k, b in enumerate(row) if b is not None])
        if per_frame is None and bboxes:
            detected = _boxes_from_detections(bboxes, n)
            if detected is not None:
                per_frame = [list(enumerate(frame)) for frame in detected]
        if per_frame is None:
            per_frame = [[(0, [0.0, 0.0, float(w), float(h)])] for _ in range(n)]

        pbar = shared.progress_bar(n, control)
        track_ids = sorted({k for frame in per_frame for k, _ in frame})
        frames_out = [[] for _ in range(n)]
        for k in track_ids:
            centres, last = [], None
            for i in range(n):
                box = dict(per_frame[i]).get(k)
                if box is not None:
                    last = ((box[0] + box[2]) / (2.0 * w), (box[1] + box[3]) / (2.0 * h), (box[3] - box[1]) / h)
                centres.append(last)
            first = next(c for c in centres if c is not None)
            centres = [c if c is not None else first for c in centres]
            rotations, offsets = shared.walk_cycle(n, [(c[0], c[1]) for c in centres])
            for i in range(n):
                box = dict(per_frame[i]).get(k)
                if box is None:
                    continue
                cx, cy, bh = centres[i]
                frames_out[i].append({
                    "track_id": k,
                    "bbox": np.asarray(box, dtype=np.float32),
                    "score": 1.0,
                    "pose_rotations": rotations[i],
                    "root_offset": offsets[i],
                    "pred_cam_t": np.asarray([(cx - 0.5) * 2.0, (cy - 0.5) * 2.0, 2.5 / max(bh, 0.05)],
                                             dtype=np.float32),
                    "hand_refined": bool(run_hand_refinement),
                })
        for i in range(n):
            shared.check_interrupt()
            pbar.update(1)
        pose_data = {
            "frames": frames_out,
            "faces": None,
            "image_size": (h, w),
            "canonical_colors": None,
            "hand_vert_mask": None,
            "fov": float(fov or 0.0),
        }
        return (pose_data,)


def _moving_average(values, window, gaussian):
    window = max(1, int(window))
    if window == 1 or len(values) < 2:
        return values
    half = window // 2
    offsets = np.arange(-half, half + 1, dtype=np.float64)
    weights = np.exp(-0.5 * (offsets / max(half / 2.0, 1e-6)) ** 2) if gaussian else np.ones_like(offsets)
    padded = np.concatenate([np.repeat(values[:1], half, 0), values, np.repeat(values[-1:], half, 0)], 0)
    out = np.zeros_like(values, dtype=np.float64)
    for i, wgt in enumerate(weights):
        out += wgt * padded[i:i + len(values)]
    return (out / weights.sum()).astype(values.dtype)


class SAM3DBody_Smooth(shared.StandinNode):
    CONTROL_KEY = "SAM3DBody_Smooth"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "mhr_pose_data": ("MHR_POSE_DATA",),
                "strength": ("FLOAT", {"default": 1.0, "min": 0.0, "max": 1.0, "step": 0.05}),
                "method": (["gaussian", "savgol"], {"default": "savgol"}),
                "window": ("INT", {"default": 7, "min": 1, "max": 51, "step": 2}),
                "rotation_threshold_degrees": ("FLOAT", {"default": 30.0, "min": 0.0, "max": 90.0, "step": 1.0}),
            },
        }

    RETURN_TYPES = ("MHR_POSE_DATA",)
    RETURN_NAMES = ("mhr_pose_data",)
    FUNCTION = "smooth"
    CATEGORY = "image/detection"

    def smooth(self, mhr_pose_data, strength=1.0, method="savgol", window=7, rotation_threshold_degrees=30.0):
        control = self.control()
        frames = [[dict(p) for p in frame] for frame in mhr_pose_data["frames"]]
        pbar = shared.progress_bar(max(1, len(frames)), control)
        track_ids = sorted({p["track_id"] for frame in frames for p in frame})
        for k in track_ids:
            people = [p for frame in frames for p in frame if p["track_id"] == k]
            for key in ("root_offset", "pred_cam_t"):
                raw = np.stack([p[key] for p in people])
                smoothed = _moving_average(raw, window, method == "gaussian")
                blended = raw + float(strength) * (smoothed - raw)
                for p, value in zip(people, blended):
                    p[key] = value.astype(np.float32)
        pbar.update_absolute(max(1, len(frames)))
        out = dict(mhr_pose_data)
        out["frames"] = frames
        return (out,)


# ---------------------------------------------------------------------------
# BuildPoseFile
# ---------------------------------------------------------------------------

def _tracks_from_pose_data(pose_data, track_index, camera_translation):
    frames = pose_data["frames"]
    n = len(frames)
    ids = sorted({p["track_id"] for frame in frames for p in frame})
    if track_index >= 0:
        ids = [k for k in ids if k == track_index]
    tracks = []
    for k in ids:
        people = [next((p for p in frame if p["track_id"] == k), None) for frame in frames]
        first = next(p for p in people if p is not None)
        filled, last = [], first
        for p in people:
            last = p if p is not None else last
            filled.append(last)
        rotations = np.stack([p["pose_rotations"] for p in filled]).astype(np.float32)
        root = np.tile(shared.REST_POSITIONS[0].astype(np.float32), (n, 1))
        root[:, 1] += np.stack([p["root_offset"] for p in filled])[:, 1]
        cam = np.stack([p["pred_cam_t"] for p in filled]).astype(np.float32)
        if camera_translation == "centered":
            root += np.stack([p["root_offset"] for p in filled]) * np.array([1.0, 0.0, 1.0], dtype=np.float32)
        elif camera_translation == "absolute":
            root += cam
        tracks.append({"id": k, "rotations": rotations, "root_translation": root})
    return tracks


def _glb_tracks(pose_data, track_index, camera_translation, fps):
    """The people of pose_data as tracks of the real-shaped GLB: each walks
    the 127-bone rig over the ground, keyed at the frames it is seen in,
    sideways where the video shows it."""
    frames = pose_data["frames"]
    ids = sorted({p["track_id"] for frame in frames for p in frame})
    if track_index >= 0:
        ids = [k for k in ids if k == track_index]
    skeleton = shared.body_shapes.sam3d_skeleton()
    tracks = []
    for k in ids:
        seen = [i for i, frame in enumerate(frames) if any(p["track_id"] == k for p in frame)]
        people = [next(p for p in frames[i] if p["track_id"] == k) for i in seen]
        rotations, root = shared.body_shapes.walk(skeleton, len(seen), fps, phase=1.7 * k)
        root[:, 0] += np.stack([p["root_offset"] for p in people])[:, 0]
        if camera_translation == "absolute":
            root += np.stack([p["pred_cam_t"] for p in people]) * np.array([1.0, -1.0, -1.0])
        tracks.append({"rotations": rotations, "root": root, "frames": np.asarray(seen),
                       "width": 1.0 + 0.08 * (len(tracks) % 3)})
    return tracks


class BuildPoseFile(shared.StandinNode):
    CONTROL_KEY = "BuildPoseFile"

    @classmethod
    def INPUT_TYPES(cls):
        return {
            "required": {
                "pose_data": ("MHR_POSE_DATA,KIMODO_POSE_DATA", {"tooltip": "3D pose data."}),
                "format": (["glb", "bvh"], {"default": "glb"}),
                "fps": ("FLOAT", {"default": 24.0, "min": 1.0, "max": 240.0, "step": 1.0}),
                "camera_translation": (["off", "centered", "absolute"], {"default": "off"}),
                "track_index": ("INT", {"default": -1, "min": -1, "max": 15,
                                        "tooltip": "-1 = all tracks; >=0 = single track."}),
            },
            "optional": {
                "sam3d_body_model": ("SAM3D_BODY_MODEL",),
                "format.mesh_style": (["body_mesh", "bones_only", "openpose", "scail"], {"default": "body_mesh"}),
                "format.mesh_style.bone_vis": (["off", "octahedrons"], {"default": "off"}),
                "format.mesh_style.shader": (["default", "rainbow", "rainbow_face_normal", "rainbow_face_semantic"],
                                             {"default": "default"}),
                "format.bone_smooth_window": ("INT", {"default": 0, "min": 0, "max": 51, "step": 2}),
                "format.units": (["cm", "m"], {"default": "cm"}),
            },
        }

    RETURN_TYPES = ("STRING",)
    RETURN_NAMES = ("model_3d",)
    FUNCTION = "build"
    CATEGORY = "3d"

    def build(self, pose_data, format="glb", fps=24.0, camera_translation="off", track_index=-1,
              sam3d_body_model=None, **kwargs):
        control = self.control()
        has_external_rig = isinstance(pose_data, dict) and "_skeleton_override" in pose_data
        mode_key = kwargs.get("format.mesh_style", "body_mesh")
        if format == "bvh" and sam3d_body_model is None and not has_external_rig:
            raise ValueError(
                "Create 3D Animation: 'bvh' format needs the `sam3d_body_model` input OR a "
                "`_skeleton_override` dict in pose_data (e.g. from KimodoSample).")
        if format == "glb" and mode_key in ("body_mesh", "bones_only") and sam3d_body_model is None \
                and not has_external_rig:
            raise ValueError(
                f"BuildPoseFile: '{mode_key}' mode needs the `sam3d_body_model` input OR a "
                "`_skeleton_override` dict in pose_data. Connect the SAM3DBody model "
                "or feed pose_data from a node that supplies the override (e.g. KimodoSample).")
        if mode_key not in ("body_mesh", "bones_only", "openpose", "scail"):
            raise ValueError(f"BuildPoseGLB: unknown mesh_style {mode_key!r}")

        tracks = _tracks_from_pose_data(pose_data, int(track_index), str(camera_translation))
        if not tracks:
            raise ValueError("BuildPoseFile: pose_data holds no tracked person")
        pbar = shared.progress_bar(2, control)
        pbar.update(1)
        out_dir = folder_paths.get_output_directory()
        os.makedirs(out_dir, exist_ok=True)
        if format == "bvh":
            ti = max(0, int(track_index))
            track = next((t for t in tracks if t["id"] == ti), tracks[0])
            data = shared.build_bvh(track["rotations"], track["root_translation"], fps,
                                    units=kwargs.get("format.units", "cm"))
            ext = "bvh"
        else:
            data = shared.body_shapes.sam3d_glb(
                _glb_tracks(pose_data, int(track_index), str(camera_translation), float(fps)), float(fps))
            ext = "glb"
        filename = f"preview3d_{uuid.uuid4().hex}.{ext}"
        shared.write_file_atomic(os.path.join(out_dir, filename), data)
        pbar.update(1)
        log.info("[standin] BuildPoseFile: wrote %s (%d tracks, %d frames, fps %s)",
                 filename, len(tracks), len(pose_data["frames"]), fps)
        return (filename,)


NODE_CLASS_MAPPINGS = {
    "SAM3_VideoTrack": SAM3_VideoTrack,
    "SAM3_TrackToMask": SAM3_TrackToMask,
    "SAM3DBody_Loader": SAM3DBody_Loader,
    "SAM3DBody_Predict": SAM3DBody_Predict,
    "SAM3DBody_Smooth": SAM3DBody_Smooth,
    "BuildPoseFile": BuildPoseFile,
}

NODE_DISPLAY_NAME_MAPPINGS = {
    "SAM3_VideoTrack": "Run SAM3 Video Track",
    "SAM3_TrackToMask": "SAM3 Track to Mask",
    "SAM3DBody_Loader": "Load SAM3D Body Model",
    "SAM3DBody_Predict": "Run SAM3D Body Prediction",
    "SAM3DBody_Smooth": "Smooth SAM3D Body Pose Data",
    "BuildPoseFile": "Create 3D Animation File",
}

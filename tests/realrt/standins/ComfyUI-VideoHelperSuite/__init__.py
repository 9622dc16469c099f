"""Stand-in for ComfyUI-VideoHelperSuite's VHS_VideoCombine (VHS 4ee72c0).

Same inputs, per-format widgets, file names (<prefix>_NNNNN.png for the first
frame plus <prefix>_NNNNN.<ext>, one 5-digit counter), return value and
{"gifs": [...]} UI as the real node. Videos are encoded in-process with PyAV
instead of an ffmpeg subprocess: one output frame per input frame, at the
given frame rate. An audio input is accepted but not muxed.

Honours <ComfyUI>/standin-control.json (see
movelta-standin-core/standin_shared.py).
"""

import datetime
import importlib.machinery
import json
import logging
import os
import re
import sys
import types
from fractions import Fraction

import numpy as np
from PIL import Image
from PIL.PngImagePlugin import PngInfo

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
logger = logging.getLogger("VideoHelperSuite")


class MultiInput(str):
    """A socket type that also accepts links of the listed types (as VHS does)."""

    def __new__(cls, string, allowed_types="*"):
        res = super().__new__(cls, string)
        res.allowed_types = allowed_types
        return res

    def __ne__(self, other):
        if self.allowed_types == "*" or other == "*":
            return False
        return other not in self.allowed_types


imageOrLatent = MultiInput("IMAGE", ["IMAGE", "LATENT"])
floatOrInt = MultiInput("FLOAT", ["FLOAT", "INT"])


class ContainsAll(dict):
    """Hidden inputs that claim every name, so per-format widgets reach kwargs."""

    def __contains__(self, other):
        return True

    def __getitem__(self, key):
        return super().get(key, (None, {}))


def _crf(default):
    return ["crf", "INT", {"default": default, "min": 0, "max": 100, "step": 1}]


_SAVE_METADATA = ["save_metadata", "BOOLEAN", {"default": True}]
_TRIM_TO_AUDIO = ["trim_to_audio", "BOOLEAN", {"default": False}]
_BITRATE = [["bitrate", "INT", {"default": 10, "min": 1, "max": 999, "step": 1}],
            ["megabit", "BOOLEAN", {"default": True}]]

# name -> (extension, PyAV codec, widgets as VHS lists them)
VIDEO_FORMATS = {
    "16bit-png": ("%03d.png", "png", []),
    "8bit-png": ("%03d.png", "png", []),
    "ProRes": ("mov", "prores_ks", [["profile", ["lt", "standard", "hq", "4444", "4444xq"], {"default": "hq"}]]),
    "av1-webm": ("webm", "libaom-av1", [["pix_fmt", ["yuv420p10le", "yuv420p"]], _crf(23),
                                       ["input_color_depth", ["8bit", "16bit"]], _SAVE_METADATA]),
    "ffmpeg-gif": ("gif", "gif", [["dither", ["bayer", "heckbert", "floyd_steinberg", "sierra2", "sierra2_4a",
                                              "sierra3", "burkes", "atkinson", "none"],
                                   {"default": "sierra2_4a"}]]),
    "ffv1-mkv": ("mkv", "ffv1", [["level", ["0", "1", "3"], {"default": "3"}],
                                 ["coder", ["0", "1", "2"], {"default": "1"}],
                                 ["context", ["0", "1"], {"default": "1"}],
                                 ["gop_size", "INT", {"default": 1, "min": 1, "max": 300, "step": 1}],
                                 ["slices", ["4", "6", "9", "12", "16", "20", "24", "30"], {"default": "16"}],
                                 ["slicecrc", ["0", "1"], {"default": "1"}],
                                 ["pix_fmt", ["rgba64le", "bgra", "yuv420p", "yuv422p", "yuv444p", "gray"],
                                  {"default": "rgba64le"}],
                                 _SAVE_METADATA, _TRIM_TO_AUDIO]),
    "h264-mp4": ("mp4", "libx264", [["pix_fmt", ["yuv420p", "yuv420p10le"]], _crf(19),
                                    _SAVE_METADATA, _TRIM_TO_AUDIO]),
    "h265-mp4": ("mp4", "libx265", [["pix_fmt", ["yuv420p10le", "yuv420p"]], _crf(22), _SAVE_METADATA]),
    # no GPU here: the nvenc formats are encoded on the CPU
    "nvenc_av1-mp4": ("mp4", "libaom-av1", [["pix_fmt", ["yuv420p", "p010le"]], *_BITRATE, _SAVE_METADATA]),
    "nvenc_h264-mp4": ("mp4", "libx264", [["pix_fmt", ["yuv420p", "p010le"]], *_BITRATE, _SAVE_METADATA]),
    "nvenc_hevc-mp4": ("mp4", "libx265", [["pix_fmt", ["yuv420p", "p010le"]], *_BITRATE, _SAVE_METADATA]),
    "webm": ("webm", "libvpx-vp9", [["pix_fmt", ["yuv420p", "yuva420p"]], _crf(20),
                                    _SAVE_METADATA, _TRIM_TO_AUDIO]),
}


def _format_widgets():
    widgets = {"video/" + name: entry[2] for name, entry in VIDEO_FORMATS.items() if entry[2]}
    widgets["image/webp"] = [["lossless", "BOOLEAN", {"default": True}]]
    return widgets


def _apply_widget_defaults(format_name, kwargs):
    for w in VIDEO_FORMATS[format_name][2]:
        if w[0] in kwargs:
            continue
        if len(w) > 2 and "default" in w[2]:
            default = w[2]["default"]
        elif isinstance(w[1], list):
            default = w[1][0]
        else:
            default = {"BOOLEAN": False, "INT": 0, "FLOAT": 0, "STRING": ""}[w[1]]
        kwargs[w[0]] = default
        logger.warning(f"Missing input for {w[0]} has been set to {default}")


def _to_uint8(image):
    return np.clip(image.cpu().numpy() * 255.0 + 0.5, 0, 255).astype(np.uint8)


def _pad_even(frame):
    h, w = frame.shape[:2]
    ph, pw = h % 2, w % 2
    if not ph and not pw:
        return frame
    return np.pad(frame, ((ph // 2, ph - ph // 2), (pw // 2, pw - pw // 2), (0, 0)), mode="edge")


def _encode_video(path, frames, frame_rate, codec, options, metadata, pbar):
    import av

    rate = Fraction(frame_rate).limit_denominator(1001)
    container_options = {"movflags": "use_metadata_tags"} if path.endswith(".mp4") else {}
    written = 0
    with av.open(path, mode="w", options=container_options) as out:
        for key, value in metadata.items():
            out.metadata[key] = value
        stream = out.add_stream(codec, rate=rate)
        first = True
        for frame in frames:
            frame = _pad_even(frame) if codec not in ("ffv1", "png", "gif") else frame
            if first:
                stream.height, stream.width = frame.shape[:2]
                stream.pix_fmt = options.pop("pix_fmt")
                stream.options = {k: str(v) for k, v in options.items()}
                first = False
            layout = "rgba" if frame.shape[2] == 4 else "rgb24"
            for packet in stream.encode(av.VideoFrame.from_ndarray(np.ascontiguousarray(frame), format=layout)):
                out.mux(packet)
            written += 1
            pbar.update(1)
        for packet in stream.encode():
            out.mux(packet)
    return written


class VideoCombine(shared.StandinNode):
    CONTROL_KEY = "VHS_VideoCombine"

    @classmethod
    def INPUT_TYPES(cls):
        ffmpeg_formats = ["video/" + name for name in VIDEO_FORMATS]
        return {
            "required": {
                "images": (imageOrLatent,),
                "frame_rate": (floatOrInt, {"default": 8, "min": 1, "step": 1}),
                "loop_count": ("INT", {"default": 0, "min": 0, "max": 100, "step": 1}),
                "filename_prefix": ("STRING", {"default": "AnimateDiff"}),
                "format": (["image/gif", "image/webp"] + ffmpeg_formats, {"formats": _format_widgets()}),
                "pingpong": ("BOOLEAN", {"default": False}),
                "save_output": ("BOOLEAN", {"default": True}),
            },
            "optional": {
                "audio": ("AUDIO",),
                "meta_batch": ("VHS_BatchManager",),
                "vae": ("VAE",),
            },
            "hidden": ContainsAll({
                "prompt": "PROMPT",
                "extra_pnginfo": "EXTRA_PNGINFO",
                "unique_id": "UNIQUE_ID",
            }),
        }

    RETURN_TYPES = ("VHS_FILENAMES",)
    RETURN_NAMES = ("Filenames",)
    OUTPUT_NODE = True
    CATEGORY = "Video Helper Suite 🎥🅥🅗🅢"
    FUNCTION = "combine_video"

    def combine_video(self, frame_rate, loop_count, images=None, latents=None, filename_prefix="AnimateDiff",
                      format="image/gif", pingpong=False, save_output=True, prompt=None, extra_pnginfo=None,
                      audio=None, unique_id=None, manual_format_widgets=None, meta_batch=None, vae=None,
                      **kwargs):
        control = self.control()
        if latents is not None:
            images = latents
        if images is None:
            return ((save_output, []),)
        if meta_batch is not None:
            raise ValueError("The Video Combine stand-in does not support meta_batch")
        if isinstance(images, dict):
            if vae is None:
                raise ValueError("Video Combine got latents but no vae to decode them")
            images = vae.decode(images["samples"])
        if images.size(0) == 0:
            return ((save_output, []),)
        if manual_format_widgets is not None:
            kwargs.update(manual_format_widgets)

        frames = [_to_uint8(img) for img in images]
        if pingpong:
            frames = frames + frames[-2:0:-1]
        num_frames = len(frames)
        format_type, format_ext = format.split("/")
        if format_type == "video" and loop_count > 0:
            frames = frames * (loop_count + 1)
        pbar = shared.progress_bar(len(frames), control)

        output_dir = folder_paths.get_output_directory() if save_output else folder_paths.get_temp_directory()
        full_output_folder, filename, _, subfolder, _ = folder_paths.get_save_image_path(filename_prefix, output_dir)
        max_counter = 0
        matcher = re.compile(f"{re.escape(filename)}_(\\d+)\\D*\\..+", re.IGNORECASE)
        for existing_file in os.listdir(full_output_folder):
            match = matcher.fullmatch(existing_file)
            if match:
                max_counter = max(max_counter, int(match.group(1)))
        counter = max_counter + 1

        metadata = PngInfo()
        video_metadata = {}
        if prompt is not None:
            metadata.add_text("prompt", json.dumps(prompt))
            video_metadata["prompt"] = json.dumps(prompt)
        extra_options = {}
        if extra_pnginfo is not None:
            for key in extra_pnginfo:
                metadata.add_text(key, json.dumps(extra_pnginfo[key]))
                video_metadata[key] = json.dumps(extra_pnginfo[key])
            extra_options = extra_pnginfo.get("workflow", {}).get("extra", {})
        metadata.add_text("CreationTime", datetime.datetime.now().isoformat(" ")[:19])

        output_files = []
        first_image_file = f"{filename}_{counter:05}.png"
        file_path = os.path.join(full_output_folder, first_image_file)
        if extra_options.get("VHS_MetadataImage", True) is not False:
            Image.fromarray(frames[0]).save(file_path, pnginfo=metadata, compress_level=4)
        output_files.append(file_path)

        if format_type == "image":
            file = f"{filename}_{counter:05}.{format_ext}"
            file_path = os.path.join(full_output_folder, file)
            pil_frames = []
            for frame in frames:
                pil_frames.append(Image.fromarray(frame))
                pbar.update(1)
            options = {"disposal": 2} if format_ext == "gif" else {"lossless": kwargs.get("lossless", True)}
            pil_frames[0].save(file_path, format=format_ext.upper(), save_all=True, append_images=pil_frames[1:],
                               duration=round(1000 / frame_rate), loop=loop_count, **options)
            output_files.append(file_path)
        else:
            if format_ext not in VIDEO_FORMATS:
                raise ValueError(f"Unknown video format: {format}")
            _apply_widget_defaults(format_ext, kwargs)
            extension, codec, _ = VIDEO_FORMATS[format_ext]
            file = f"{filename}_{counter:05}.{extension}"
            if extension.endswith(".png"):
                for i, frame in enumerate(frames, start=1):
                    Image.fromarray(frame).save(os.path.join(full_output_folder, file % i), compress_level=4)
                    pbar.update(1)
            elif codec == "gif":
                pil_frames = [Image.fromarray(f) for f in frames]
                pil_frames[0].save(os.path.join(full_output_folder, file), save_all=True,
                                   append_images=pil_frames[1:], duration=round(1000 / frame_rate), loop=0)
                pbar.update_absolute(len(frames))
            else:
                file_path = os.path.join(full_output_folder, file)
                if os.path.exists(file_path):
                    raise Exception(f"An error occurred in the ffmpeg subprocess:\nFile '{file_path}' already exists. Exiting.")
                options = {"pix_fmt": str(kwargs.get("pix_fmt", "yuv420p"))}
                if codec == "prores_ks":
                    options["pix_fmt"] = "yuv444p10le"
                    options["profile"] = {"lt": "1", "standard": "2", "hq": "3"}.get(str(kwargs.get("profile")), "4")
                elif codec == "ffv1":
                    options["pix_fmt"] = {"rgba64le": "bgra"}.get(options["pix_fmt"], options["pix_fmt"])
                    options.update(level=kwargs.get("level", "3"), g=kwargs.get("gop_size", 1),
                                   slices=kwargs.get("slices", "16"))
                elif "crf" in kwargs:
                    options["crf"] = kwargs["crf"]
                    if codec == "libaom-av1":
                        options["cpu-used"] = 8
                elif "bitrate" in kwargs:
                    unit = "M" if kwargs.get("megabit", True) else "K"
                    options["b"] = f"{kwargs['bitrate']}{unit}"
                if options["pix_fmt"] == "p010le":
                    options["pix_fmt"] = "yuv420p10le"
                meta = dict(video_metadata) if kwargs.get("save_metadata", False) else {}
                written = _encode_video(file_path, frames, frame_rate, codec, options, meta, pbar)
                logger.info(f"[standin] VHS_VideoCombine: {written} frames -> {file}")
            output_files.append(os.path.join(full_output_folder, file))

            if audio is not None and isinstance(audio, dict) and audio.get("waveform") is not None:
                logger.warning("[standin] VHS_VideoCombine: the audio input is not muxed by the stand-in")

        if extra_options.get("VHS_KeepIntermediate", True) is False:
            for intermediate in output_files[1:-1]:
                if os.path.exists(intermediate):
                    os.remove(intermediate)
        preview = {
            "filename": file,
            "subfolder": subfolder,
            "type": "output" if save_output else "temp",
            "format": format,
            "frame_rate": frame_rate,
            "workflow": first_image_file,
            "fullpath": output_files[-1],
        }
        if num_frames == 1 and "png" in format and "%03d" in file:
            preview["format"] = "image/png"
            preview["filename"] = file.replace("%03d", "001")
        return {"ui": {"gifs": [preview]}, "result": ((save_output, output_files),)}


NODE_CLASS_MAPPINGS = {
    "VHS_VideoCombine": VideoCombine,
}

NODE_DISPLAY_NAME_MAPPINGS = {
    "VHS_VideoCombine": "Video Combine 🎥🅥🅗🅢",
}

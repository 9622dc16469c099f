// A stand-in for the native shell's command bridge, for looking at the page
// with `vite` (dev server) or `vite preview`. It lives in the server only and
// never reaches the built bundle. Settings come from the environment:
//   MOVELTA_MOCK_GLB      a GLB path shown at start (as auto_glb)
//   MOVELTA_MOCK_RUNTIME  "missing" | "idle" (default) | "running"
//   MOVELTA_MOCK_SHOT     a screenshot path (as screenshot_out)
//   MOVELTA_MOCK_BODY_MODELS  "missing": GVHMR's body model is not installed
//                         until "Add body models…" (any file) adds it

import { readFile } from "node:fs/promises";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Connect, Plugin } from "vite";

function runtimeStatus(mode: string) {
  return {
    comfy_cli_installed: mode !== "missing",
    workspace_provisioned: mode !== "missing",
    server_running: mode === "running",
    server_url: mode === "running" ? "http://127.0.0.1:8288" : null,
    comfy_cli_version: "1.19.0",
    device: mode === "missing" ? null : "cpu",
  };
}

async function readBody(req: IncomingMessage): Promise<Record<string, unknown>> {
  let text = "";
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

function send(res: ServerResponse, status: number, type: string, body: string | Buffer) {
  res.statusCode = status;
  res.setHeader("Content-Type", type);
  res.end(body);
}

function middleware(): Connect.NextHandleFunction {
  let runtime = process.env.MOVELTA_MOCK_RUNTIME ?? "idle";
  let missingBodyModels =
    process.env.MOVELTA_MOCK_BODY_MODELS === "missing" ? ["SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"] : [];
  return (req, res, next) => {
    const match = /^\/ipc\/([A-Za-z_]+)$/.exec(req.url ?? "");
    if (!match || req.method !== "POST") return next();
    const json = (value: unknown) => send(res, 200, "application/json", JSON.stringify(value));
    const fail = (text: string) => send(res, 500, "text/plain; charset=utf-8", text);
    void readBody(req).then(async (args) => {
      switch (match[1]) {
        case "app_info":
          return json({
            data_dir: "/tmp/movelta-mock",
            comfy_cli_version: "1.19.0",
            comfy_core_version: "0.34.2",
            auto_glb: process.env.MOVELTA_MOCK_GLB || null,
            screenshot_out: process.env.MOVELTA_MOCK_SHOT || null,
          });
        case "runtime_status":
          return json(runtimeStatus(runtime));
        case "install_plan":
          return json({
            data_dir: "/tmp/movelta-mock",
            comfy_cli: runtime === "missing",
            workspace: runtime === "missing",
            node_packs: runtime === "missing" ? ["ComfyUI-MotionCapture", "ComfyUI-VideoHelperSuite"] : [],
            model_files: runtime === "missing" ? 5 : 0,
            model_bytes: runtime === "missing" ? 9_997_935_725 : 0,
            device: "cpu",
          });
        case "runtime_state":
          return json({ state: runtime === "running" ? "ready" : runtime, job_id: null, remote: null });
        case "runtime_install":
          await new Promise((r) => setTimeout(r, 1500));
          runtime = "idle";
          return json(runtimeStatus(runtime));
        case "submit_job":
          return json("job_" + Date.now());
        case "job_status":
          return json(null);
        case "job_list":
          return json([]);
        case "cancel_job":
          return json(null);
        case "read_artifact":
          try {
            return send(res, 200, "application/octet-stream", await readFile(String(args.path)));
          } catch (err) {
            return fail((err as Error).message);
          }
        case "body_models":
          return json({ missing: missingBodyModels, folder: "/tmp/movelta-mock/comfy/ComfyUI/models/motion_capture/body_models" });
        case "add_body_models": {
          const added = missingBodyModels;
          missingBodyModels = [];
          return json({ added, missing: [] });
        }
        case "library_list":
          return json([]);
        case "library_delete":
        case "save_thumbnail":
        case "reveal_path":
          return json(null);
        case "debug_save_png":
          return fail("debug_save_png is only available in debug builds");
        case "__shell_open_file":
          // No dialog here: a video is cancelled, body models are "chosen".
          return json(args.multiple === true ? ["/tmp/models_smplx_v1_1.zip"] : null);
        default:
          return send(res, 404, "text/plain", `command ${match[1]} not found`);
      }
    });
  };
}

export function mockBridge(): Plugin {
  return {
    name: "movelta-mock-bridge",
    configureServer(server) {
      server.middlewares.use(middleware());
    },
    configurePreviewServer(server) {
      server.middlewares.use(middleware());
    },
  };
}

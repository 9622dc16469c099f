// A failure's headline and hint, from the texts failures really have: the
// messages the job tests expect, the comfy-cli double's and the real
// comfy-cli's envelopes as the driver nests them, the real-runtime suite's
// observed outputs, and what ComfyUI's nodes and torch raise.
#include "backend/jobs/failure_headline.h"

#include <gtest/gtest.h>

#include "backend/jobs/jobs.h"
#include "backend/provisioning/body_models.h"

namespace movelta {
namespace {

// Expected hints are compared word for word, so a hint reworded in the program must be reworded
// here too. This one belongs to the row where no person was tracked: the message there speaks only
// of "no valid tracks in pose_data", and both the headline and this advice are put in its place.
const std::string kNoPersonHint = "try a video where the whole person is in view, or the other engine";
// One hint for every message that says memory ran out, whether from CUDA, HIP, MPS or the CPU's
// allocator; only the headline tells graphics card, Apple GPU and computer apart. A comfy-cli
// ended by SIGKILL gets a hint of its own, since there the lack of memory is only likely.
const std::string kLessMemory = "try a shorter video, or one of a lower resolution";
// Expected wherever the server cannot be reached or stops answering, in curl's words, comfy-cli's
// or Movelta's, and also when it answers the status request with HTTP 502. An HTTP 413 is an
// answer about the video's size and so has another hint.
const std::string kCheckServer = "check that the ComfyUI server is running, and the SSH tunnel to it if it is elsewhere";
// For nodes or model files missing from this machine's runtime. When the message names a server
// that lacks nodes, installing the local runtime again would not help, so those rows expect advice
// to install the node packs there.
const std::string kInstallAgain = "run the runtime install again";
// Shared by two states that need the same first step: a runtime not provisioned yet and a
// comfy-cli that is not found. Their headlines still differ.
const std::string kInstallRuntime = "install it: Install runtime in the window, or movelta-cli runtime install";
// Three sources report the missing body model: Movelta's own check, the SMPLToGLB node and the
// model loader. All must lead to this hint, although the loader's message begins with an empty
// line and a rule of equals signs before it names the cause.
const std::string kAddBodyModel =
    "add it with Add body models… (or movelta-cli runtime add-body-model FILE); it is free for registered users at "
    "https://smpl-x.is.tue.mpg.de";

// A message nests its causes, with the outer context usually first. A known cause decides wherever
// it stands: in the row from GVHMR's log the first line says "npz_path is required", yet the CUDA
// line below it gives the headline. Without a known cause, wrapper lines are passed over and the
// first telling line is used, so "comfy-cli command failed: launch", then "stderr: port 8288 is in
// use", becomes "port 8288 is in use".
TEST(FailureHeadline, SaysTheInnermostCauseInPlainWords) {
  struct Case {
    // Only names the row in a failed check; it is not given to failure_headline.
    const char* what;
    // Some messages hold several known causes, and these rows fix which one wins. "no ComfyUI
    // server is left for this job" stands above the connection failure and the missing nodes
    // listed after it, while a server that stopped answering gives way to the address that could
    // not be reached, if the message has one. Two rows take their text from the program
    // (kGvhmrNotRemote and body_models_needed_message), so a change of wording there that no
    // longer splits into headline and hint shows up here.
    std::string message;
    // Details are kept where they help: names are gathered from separate lines, so the class_type
    // errors of nodes 4 and 5 become "lacks the nodes GVHMRInference, SMPLToGLB", and an IPv6
    // address keeps its brackets, as in [::1]:9188.
    std::string headline;
    std::optional<std::string> hint;
  } cases[] = {
      // ComfyUI's BuildPoseFile (comfy_extras/sam3d_body/export/glb_skeletal.py)
      // when SAM3 tracked no one: the packed masks are None, SAM3DBody_Predict
      // finds nobody in any frame, and the GLB writer raises.
      {"no person tracked in any frame",
       std::string("BuildPoseFile (node 10): build_glb_skeletal: no valid tracks in pose_data\n"
                  "node 10 (BuildPoseFile): ValueError: build_glb_skeletal: no valid tracks in pose_data\n"
                  "  File \"/c/comfy_extras/nodes_sam3d_body.py\", line 1203, in execute\n"
                  "    glb_bytes = build_glb_skeletal("),
       "no person was detected in any frame of the video", kNoPersonHint},
      // GVHMR's own failure from the server's log, after the node that noticed (jobs_test).
      {"CUDA out of memory, from GVHMR's log",
       std::string("SMPLToGLB (node 5): npz_path is required\n"
                  "GVHMR Inference failed: CUDA out of memory. Tried to allocate 2.00 GiB\n"
                  "  File \"/c/custom_nodes/ComfyUI-MotionCapture/nodes/inference_node.py\", line 88, in execute\n"
                  "    pred = model.predict(batch)\n"
                  "RuntimeError: CUDA out of memory. Tried to allocate 2.00 GiB"),
       "the graphics card ran out of memory (CUDA out of memory)", kLessMemory},
      // A node's out-of-memory error as ComfyUI reports it, with its tips.
      {"CUDA out of memory, from ComfyUI",
       std::string("SAM3DBody_Predict (node 7): CUDA out of memory. Tried to allocate 2.00 GiB. GPU 0 has a total "
                  "capacity of 7.79 GiB of which 1.12 GiB is free.\nThis error means you ran out of memory on your GPU.\n"
                  "\nTIPS: If the workflow worked before you might have accidentally set the batch_size to a large number."),
       "the graphics card ran out of memory (CUDA out of memory)", kLessMemory},
      {"HIP out of memory",
       std::string("node 7 (SAM3DBody_Predict): OutOfMemoryError: HIP out of memory. Tried to allocate 1.50 GiB"),
       "the graphics card ran out of memory (HIP out of memory)", kLessMemory},
      {"MPS backend out of memory",
       std::string("SAM3DBody_Predict (node 7): MPS backend out of memory (MPS allocated: 17.50 GB, other allocations: "
                  "1.20 GB, max allowed: 18.13 GB). Tried to allocate 1.00 GB on private pool."),
       "the Apple GPU ran out of memory (MPS backend out of memory)", kLessMemory},
      {"the CPU's allocator",
       std::string("node 4 (GVHMRInference): RuntimeError: [enforce fail at alloc_cpu.cpp:83] data. "
                  "DefaultCPUAllocator: can't allocate memory: you tried to allocate 8589934592 bytes."),
       "the computer ran out of memory", kLessMemory},
      {"a record on a full disk (jobs_test)",
       "cannot keep the job's record in /d/jobs/job_1/job.json: No space left on device (os error 28)",
       "the disk is full (No space left on device)", "free some space on the disk, then run the job again"},
      {"a node writing on a full disk",
       std::string("VHS_VideoCombine (node 8): [Errno 28] No space left on device"),
       "the disk is full (No space left on device)", "free some space on the disk, then run the job again"},
      {"a video over the limit of a job (jobs_test)",
       "the video is 2049 MB, more than the 2048 MB a job can take: shorten it, or export it at a lower resolution",
       "the video is 2049 MB, more than the 2048 MB a job can take", "shorten it, or export it at a lower resolution"},
      {"a video over a server's limit (remote_jobs_realrt_test)",
       "the video is 2 MB, more than the 1 MB the server at http://127.0.0.1:9190 takes (its --max-upload-size): "
       "shorten it, or export it at a lower resolution",
       "the video is 2 MB, more than the 1 MB the server at http://127.0.0.1:9190 takes (its --max-upload-size)",
       "shorten it, or export it at a lower resolution"},
      // The upload of a video over the server's --max-upload-size.
      {"an upload the server refused",
       "the ComfyUI server at http://127.0.0.1:9190 answered POST /upload/image with HTTP 413: Request Entity Too Large",
       "the server refused the video as too large (HTTP 413)",
       "shorten it, or start the server with a larger --max-upload-size"},
      {"GVHMR on a server elsewhere", kGvhmrNotRemote,
       "GVHMR does not run on a remote ComfyUI server yet (its nodes do not list the files they write, so they "
       "cannot be fetched)",
       "use SAM 3D Body there, or run GVHMR on this machine without MOVELTA_COMFY_URL, --server or the settings' "
       "server"},
      {"the body model, by Movelta's check",
       body_models_needed_message({"SMPLX_FEMALE.npz", "SMPLX_MALE.npz", "SMPLX_NEUTRAL.npz"}),
       "GVHMR needs the SMPL-X body model, which is not installed", kAddBodyModel},
      // comfycli_test's real envelope of SMPLToGLB without the model.
      {"the body model, by the node",
       std::string("SMPLToGLB (node 5): SMPLX model not found: /m/SMPLX_NEUTRAL.npz\n"
                  "node 5 (SMPLToGLB): FileNotFoundError: SMPLX model not found: /m/SMPLX_NEUTRAL.npz"),
       "the SMPL-X body model is not installed", kAddBodyModel},
      // LoadGVHMRModels's own multi-line error (ComfyUI-MotionCapture 077fa4f).
      {"the body models, by the loader",
       std::string("LoadGVHMRModels (node 3): \n====\nSMPL Body Models Not Found!\n\nAttempted auto-download from "
                  "HuggingFace but failed."),
       "the SMPL-X body model is not installed", kAddBodyModel},
      {"nodes the runtime lacks (realrt_test)",
       "the runtime lacks nodes: GVHMRInference, LoadGVHMRModels, SMPLToGLB (run the runtime install again)",
       "the runtime lacks the nodes GVHMRInference, LoadGVHMRModels, SMPLToGLB", kInstallAgain},
      {"nodes a server lacks", "the server at http://127.0.0.1:9188 lacks nodes: SAM3DBody_Predict, BuildPoseFile",
       "the server at http://127.0.0.1:9188 lacks the nodes SAM3DBody_Predict, BuildPoseFile",
       "install the node packs Movelta's workflows use on that server"},
      // comfy-cli's own check of the graph against the server's node list.
      {"classes comfy-cli did not find",
       std::string("Workflow has 2 validation error(s) against server\n"
                  "node 4: class_type 'GVHMRInference' not found in object_info\n"
                  "node 5: class_type 'SMPLToGLB' not found in object_info"),
       "the ComfyUI server lacks the nodes GVHMRInference, SMPLToGLB",
       "install the node packs that provide them (for this machine's runtime: run the runtime install again)"},
      {"a model file gone (realrt_test)",
       std::string("Workflow has 1 validation error(s) against server\n"
                  "node 6: 'sam_3d_body_dinov3_bf16.safetensors' is unavailable: the server reports 0 installed "
                  "options for model_file"),
       "the model file sam_3d_body_dinov3_bf16.safetensors is missing", kInstallAgain},
      {"a model file not among the options (comfycli_test)",
       std::string("Workflow has 1 validation error(s) against server\n"
                  "node 2: 'sam3_missing.safetensors' not in 1 known options for ckpt_name"),
       "the model file sam3_missing.safetensors is missing", kInstallAgain},
      {"the GVHMR checkpoints",
       std::string("LoadGVHMRModels (node 3): Not all required models are available. Please check error messages "
                  "above or run install.py script."),
       "the runtime lacks model files", kInstallAgain},
      {"a silent run (comfycli_test)",
       std::string("WebSocket timed out after 600s waiting for server response.\n"
                  "ComfyUI sent nothing for 600 s, the longest silence a run may have. A slow machine may need "
                  "longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds."),
       "ComfyUI sent nothing for 600 s", "a slow machine may need longer: set MOVELTA_RUN_IDLE_TIMEOUT to more seconds"},
      {"no server left of a batch (server_rotation_test)",
       "no ComfyUI server is left for this job:\nhttp://127.0.0.1:9188 failed: cannot reach "
       "http://127.0.0.1:9188/system_stats: Failed to connect to 127.0.0.1 port 9188 after 0 ms: Couldn't connect to "
       "server\nhttp://127.0.0.1:9189 failed: the server at http://127.0.0.1:9189 lacks nodes: BuildPoseFile",
       "no ComfyUI server is left for this job", "check the servers and their SSH tunnels, then run the jobs again"},
      {"a server gone during the job (server_rotation.cc)",
       "the ComfyUI server at http://127.0.0.1:9188 stopped answering during this job, so no further job goes to it: "
       "cannot reach http://127.0.0.1:9188/system_stats: Failed to connect to 127.0.0.1 port 9188 after 0 ms: "
       "Couldn't connect to server\n" +
           std::string("Lost connection to ComfyUI server: Connection to remote host was lost."),
       "could not reach 127.0.0.1:9188", kCheckServer},
      {"a server that answers no more, in other words",
       "the ComfyUI server at http://127.0.0.1:9188 stopped answering during this job, so no further job goes to it: "
       "the ComfyUI server at http://127.0.0.1:9188 answered GET /system_stats with HTTP 502",
       "the ComfyUI server at http://127.0.0.1:9188 stopped answering", kCheckServer},
      {"curl's words alone", "cannot download http://[::1]:9188/view?filename=a.glb: Failed to connect to ::1 port 9188 "
                             "after 0 ms: Couldn't connect to server",
       "could not reach [::1]:9188", kCheckServer},
      // comfy-cli 1.17's run, and its preflight, against a closed port.
      {"comfy-cli finds no server", std::string("ComfyUI not running on specified address (127.0.0.1:9188)"),
       "could not reach 127.0.0.1:9188", kCheckServer},
      {"comfy-cli cannot fetch the node list",
       std::string("Failed to fetch /object_info from 127.0.0.1:9188: [Errno 111] Connection refused"),
       "could not reach 127.0.0.1:9188", kCheckServer},
      {"comfy-cli loses the server",
       std::string("Lost connection to ComfyUI server while job 5f2c was running: Connection to remote host was lost."),
       "the connection to the ComfyUI server was lost", kCheckServer},
      {"an upload to no server",
       "comfy-cli command failed: upload\nstderr: Failed to upload walk.mp4: <urlopen error [Errno 111] Connection "
       "refused>",
       "could not reach the ComfyUI server (connection refused)", kCheckServer},
      // The realrt README: a CUDA launch on a torch without CUDA.
      {"a launch that failed (comfycli_test)",
       "comfy-cli command failed: launch\nstderr: Execution error: failed to launch ComfyUI\n"
       "Starting\nAssertionError: Torch not compiled with CUDA enabled",
       "ComfyUI could not start: AssertionError: Torch not compiled with CUDA enabled", std::nullopt},
      {"a launch that failed without a log",
       "comfy-cli command failed: launch\nstderr: Execution error: failed to launch ComfyUI", "ComfyUI could not start",
       std::nullopt},
      {"no runtime yet", "runtime is not provisioned yet (run the bootstrap first)", "the runtime is not installed yet",
       kInstallRuntime},
      {"no comfy-cli", "comfy-cli is not installed or not found at /d/comfy-cli/bin/comfy", "comfy-cli is not installed",
       kInstallRuntime},
      {"comfy-cli killed from outside", "comfy-cli command failed: launch\nstderr: exit code signal: 9 (SIGKILL)",
       "comfy-cli was ended by SIGKILL",
       "the system ends programs so when it runs out of memory: try a shorter video"},
      {"comfy-cli ended by another signal",
       "comfy-cli command failed: launch\nstderr: exit code signal: 11 (SIGSEGV) (core dumped)",
       "comfy-cli was ended by SIGSEGV", std::nullopt},
      {"comfy-cli saying nothing", "comfy-cli command failed: launch\nstderr: exit code exit status: 2",
       "comfy-cli failed without saying why (exit status: 2)", std::nullopt},
      // Others: the innermost line that is no wrapper (jobs_test's messages).
      {"a node's own words", std::string("node 7 crashed"), "node 7 crashed", std::nullopt},
      {"a node's words before its traceback",
       std::string("SMPLToGLB (node 5): npz_path is required\nnode 5 (SMPLToGLB): ValueError: npz_path is required\n"
                  "  File \"/c/nodes.py\", line 296, in execute\n    raise ValueError(\"npz_path is required\")"),
       "SMPLToGLB failed: npz_path is required", std::nullopt},
      {"a graph the server rejected (comfycli_test)",
       std::string("Workflow has 2 validation error(s)\n"
                  "node 2 (LoadVideo): Custom validation failed for node: file - Invalid video file: x.mp4\n"
                  "node 4 (GVHMRInference): Required input is missing: video"),
       "node 2 (LoadVideo): Custom validation failed for node: file - Invalid video file: x.mp4", std::nullopt},
      {"a launch refused", "comfy-cli command failed: launch\nstderr: port 8288 is in use", "port 8288 is in use",
       std::nullopt},
      {"one line of Movelta's", "the result mesh.glb is not a 3D model (no GLB header)",
       "the result mesh.glb is not a 3D model (no GLB header)", std::nullopt},
      {"nothing but wrappers", "comfy-cli command failed: launch\nstderr: ", "the job failed without saying why",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows share the two checks below, so without this trace a failure would not tell which
    // message it came from.
    SCOPED_TRACE(c.what);
    // Headline and hint come from one call, so the advice always belongs to the cause that was
    // named.
    const FailureHeadline told = failure_headline(c.message);
    EXPECT_EQ(told.headline, c.headline);
    // Compares optionals: a row without advice needs std::nullopt, and an empty string would fail.
    EXPECT_EQ(told.hint, c.hint);
  }
}

TEST(FailureHeadline, IsOneLineOfReadableLength) {
  // More than three times the allowed length, and matching no known cause, so the text itself has
  // to become the headline and be cut.
  const std::string long_line(1000, 'x');
  // The two bytes in front are one letter, é, in UTF-8; the message is thus 1002 bytes long but
  // 1001 characters.
  const std::string said = failure_headline(std::string("\xC3\xA9" + long_line)).headline;
  // The limit is counted in bytes, not characters: up to 300 of the text, and the ellipsis on top,
  // which itself takes more than one byte.
  EXPECT_LE(said.size(), 300u + std::string("…").size());
  // Tells the reader that something was left out, and shows that the text was cut rather than
  // replaced by a shorter one.
  EXPECT_TRUE(said.ends_with("…"));
  EXPECT_EQ(said.find('\n'), std::string::npos);
}

// headline_failure works on the job in place, from its status and message. The same job goes
// through it twice, first failed and then interrupted, so the second call meets the fields the
// first one filled.
TEST(FailureHeadline, OnlyAFailedJobHasOne) {
  Job job;
  job.status = JobStatus::Failed;
  // This message yields both a headline and a hint. One without a hint, such as SIGSEGV's, would
  // leave the second half of the test nothing to clear in that field.
  job.message = "comfy-cli command failed: launch\nstderr: exit code signal: 9 (SIGKILL)";
  headline_failure(job);
  EXPECT_EQ(job.headline, "comfy-cli was ended by SIGKILL");
  // Only its presence matters here; the wording is held by the SIGKILL row of the table above.
  EXPECT_TRUE(job.hint);
  // The message stays as it was, still naming SIGKILL, so the status alone must decide that no
  // headline is due.
  job.status = JobStatus::Interrupted;
  // This call has to clear the fields. Returning early for a job that did not fail would leave the
  // old headline and hint standing beside the new status.
  headline_failure(job);
  EXPECT_EQ(job.headline, std::nullopt);
  // The hint goes together with the headline; left behind, it would offer advice on a failure the
  // job no longer reports.
  EXPECT_EQ(job.hint, std::nullopt);
}

}  // namespace
}  // namespace movelta

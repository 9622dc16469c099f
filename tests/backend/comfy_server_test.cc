// What Movelta reads from a ComfyUI server's URL and answers, without a
// server; tests/realrt/comfy_server_test.cc asks a real one.
#include "backend/runtime/comfy_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace movelta {
namespace {

using ::testing::HasSubstr;

TEST(ComfyServerUrl, AcceptedForms) {
  struct Case {
    const char* text;
    const char* url;
    const char* host;
    std::uint16_t port;
  } cases[] = {
      {"http://127.0.0.1:9188", "http://127.0.0.1:9188", "127.0.0.1", 9188},
      {"http://127.0.0.1:9188/", "http://127.0.0.1:9188", "127.0.0.1", 9188},
      {"HTTP://gpu-box.lan:8188", "http://gpu-box.lan:8188", "gpu-box.lan", 8188},
      {"  http://localhost:1\n", "http://localhost:1", "localhost", 1},
      {"http://[::1]:65535/", "http://[::1]:65535", "::1", 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_comfy_server_url(c.text);
    // The streamed error is evaluated only when the assertion fails, so error() is not called on a
    // good result. A failed ASSERT also leaves the whole test, so address is not dereferenced
    // below without a value, and the later cases do not run.
    ASSERT_TRUE(address.ok()) << address.error().to_string();
    EXPECT_EQ(address->url, c.url);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

TEST(ComfyServerUrl, RefusedFormsSayWhy) {
  const std::string form = "expected http://HOST:PORT, such as http://127.0.0.1:9188";
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      {"https://gpu-box:8188",
       "`https://gpu-box:8188` is no ComfyUI server URL: comfy-cli speaks only plain HTTP and WebSocket to a "
       "server. Reach a remote one through an SSH tunnel, such as `ssh -L 9188:127.0.0.1:8188 gpu-box`, then use "
       "http://127.0.0.1:9188"},
      {"", "`` is no ComfyUI server URL: " + form},
      {"127.0.0.1:9188", "`127.0.0.1:9188` is no ComfyUI server URL: " + form},
      {"ws://127.0.0.1:9188", "`ws://127.0.0.1:9188` is no ComfyUI server URL: " + form},
      {"http://gpu-box",
       "`http://gpu-box` is no ComfyUI server URL: it names no port: add the one the server or its tunnel listens "
       "on, such as http://gpu-box:8188"},
      {"http://:9188", "`http://:9188` is no ComfyUI server URL: it names no host; " + form},
      {"http://gpu-box:0", "`http://gpu-box:0` is no ComfyUI server URL: `0` is no port number (1 to 65535)"},
      {"http://gpu-box:65536",
       "`http://gpu-box:65536` is no ComfyUI server URL: `65536` is no port number (1 to 65535)"},
      {"http://gpu-box:", "`http://gpu-box:` is no ComfyUI server URL: `` is no port number (1 to 65535)"},
      {"http://gpu-box:81x", "`http://gpu-box:81x` is no ComfyUI server URL: `81x` is no port number (1 to 65535)"},
      {"http://gpu-box:8188/comfy",
       "`http://gpu-box:8188/comfy` is no ComfyUI server URL: a server is named by its host and port alone, "
       "without a path; " + form},
      {"http://gpu-box:8188?x=1",
       "`http://gpu-box:8188?x=1` is no ComfyUI server URL: a server is named by its host and port alone, "
       "without a path; " + form},
      {"http://me@gpu-box:8188",
       "`http://me@gpu-box:8188` is no ComfyUI server URL: a user name or password cannot be given to a ComfyUI "
       "server; " + form},
      {"http://gpu box:8188", "`http://gpu box:8188` is no ComfyUI server URL: `gpu box` is no host name or address"},
      {"http://[::1:8188", "`http://[::1:8188` is no ComfyUI server URL: its IPv6 address lacks the closing `]`"},
      {"http://[::1]8188", "`http://[::1]8188` is no ComfyUI server URL: " + form},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_comfy_server_url(c.text);
    // Here the streamed value is read only if the URL was wrongly accepted, which is when address
    // holds one.
    ASSERT_FALSE(address.ok()) << address->url;
    EXPECT_EQ(address.error().to_string(), c.message);
  }
}

// system_stats as ComfyUI's server.py builds it, with the given devices and argv.
Json stats_with(Json devices, Json argv) {
  // Braces decide the JSON kind: a list made up wholly of pairs that start with a string becomes
  // an object, other lists become arrays. So one device is written `{{"type", "cpu"}}`, and a list
  // holding it needs one more pair of braces.
  return {{"system", {{"os", "posix"}, {"argv", std::move(argv)}}}, {"devices", std::move(devices)}};
}

// The device text is the type, followed by the memory in whole GB where that is meaningful, and
// the devices are joined by commas. 25393692672 bytes are 23.65 GB of 2^30 bytes, shown as 24. The
// cpu and mps entries carry a vram_total too, yet show none. A size that is negative or far too
// large is left out while the device is still listed, so an odd number does not fail the whole
// answer.
TEST(ComfyServerStats, DeviceTextAndUploadLimit) {
  const Json cpu = {{"name", "cpu"}, {"type", "cpu"}, {"index", nullptr}, {"vram_total", 33363677184LL}};
  const Json cuda = {{"name", "cuda:0 NVIDIA GeForce RTX 4090 : cudaMallocAsync"},
                     {"type", "cuda"},
                     {"index", 0},
                     {"vram_total", 25393692672LL}};
  const Json small_cuda = {{"type", "cuda"}, {"vram_total", 300 * 1024 * 1024}};
  const Json mps = {{"type", "mps"}, {"vram_total", 68719476736LL}};
  // The limit's unit is 2^20 bytes, so `0.5` must give 524288 and not be cut to 0. Without the
  // option in argv the limit is 100 of these.
  constexpr std::uint64_t MB = 1024 * 1024;
  struct Case {
    const char* what;
    Json stats;
    const char* device;
    std::uint64_t max_upload_bytes;
  } cases[] = {
      {"cpu, no limit given", stats_with({cpu}, {"main.py", "--cpu"}), "cpu", 100 * MB},
      {"cuda, limit as two words", stats_with({cuda}, {"main.py", "--max-upload-size", "7"}), "cuda 24 GB", 7 * MB},
      {"limit with =", stats_with({cuda}, {"main.py", "--max-upload-size=2048"}), "cuda 24 GB", 2048 * MB},
      {"fractional limit", stats_with({cpu}, {"main.py", "--max-upload-size", "0.5"}), "cpu", MB / 2},
      {"the last limit wins", stats_with({cpu}, {"main.py", "--max-upload-size", "7", "--max-upload-size=9"}),
       "cpu", 9 * MB},
      {"a flag named like it is another", stats_with({cpu}, {"main.py", "--max-upload-sizes", "7"}), "cpu",
       100 * MB},
      {"no argv", Json{{"devices", {cpu}}}, "cpu", 100 * MB},
      {"mps shares the RAM", stats_with({mps}, {"main.py"}), "mps", 100 * MB},
      {"under a GB rounds up to one", stats_with({small_cuda}, {"main.py"}), "cuda 1 GB", 100 * MB},
      {"two devices", stats_with({cuda, cpu}, {"main.py"}), "cuda 24 GB, cpu", 100 * MB},
      // A size past any integer read as one was undefined ("cuda -9223372036854775808 GB").
      {"a size no device has", stats_with({{{"type", "cuda"}, {"vram_total", 1e300}}}, {"main.py"}), "cuda", 100 * MB},
      {"a size in the integers' far end", stats_with({{{"type", "cuda"}, {"vram_total", 18446744073709551615ull}}}, {"main.py"}),
       "cuda", 100 * MB},
      {"a negative size", stats_with({{{"type", "cuda"}, {"vram_total", -5}}}, {"main.py"}), "cuda", 100 * MB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_system_stats(c.stats);
    // Unlike the URL parser's result, this one is tested as a bool and carries its value and its
    // error text as members; value is read only after this check.
    ASSERT_TRUE(read) << read.error;
    EXPECT_EQ(read.value->device, c.device);
    EXPECT_EQ(read.value->max_upload_bytes, c.max_upload_bytes);
  }
}

// The C library's number readers follow the locale: where the decimal sign is a comma, strtod
// stops at the dot in `0.5` and yields 0. The expected 524288 bytes hold only if the limit is read
// independently of the locale.
TEST(ComfyServerStats, AFractionalLimitReadsTheSameInALocaleWithADecimalComma) {
  // The locale object is declared before the read and lives to the end of the test, so the parsing
  // below happens under it.
  testing::DecimalCommaLocale locale;
  // A machine may have no locale with a decimal comma installed; the test is then skipped, as
  // running it would prove nothing.
  if (!locale.available()) GTEST_SKIP() << testing::DecimalCommaLocale::kMissing;
  auto read = read_system_stats(stats_with({{{"type", "cpu"}}}, {"main.py", "--max-upload-size", "0.5"}));
  ASSERT_TRUE(read) << read.error;
  EXPECT_EQ(read.value->max_upload_bytes, 1024 * 1024 / 2);
}

// An empty device list is refused like an absent one. Devices are checked one by one and the
// message gives the zero-based index of the bad one: with a good cpu first and a numeric type
// second it names devices[1]. A limit that is present but unreadable or negative is an error and
// does not fall back to the default of 100 MB.
TEST(ComfyServerStats, AnswersThatAreNoStats) {
  struct Case {
    Json stats;
    const char* error;
  } cases[] = {
      {Json::array(), "no JSON object"},
      {Json::object(), "no list of devices"},
      {stats_with(Json::array(), {"main.py"}), "no list of devices"},
      {stats_with({{{"name", "x"}}}, {"main.py"}), "devices[0] is a device without a type"},
      {stats_with({{{"type", "cpu"}}, {{"type", 7}}}, {"main.py"}), "devices[1] is a device without a type"},
      {stats_with({Json::array({Json::array()})}, {"main.py"}), "devices[0] is a JSON array, not a device"},
      {stats_with({{{"type", "cpu"}}}, {"main.py", "--max-upload-size", "lots"}),
       "--max-upload-size `lots`, which is no size in MB"},
      {stats_with({{{"type", "cpu"}}}, {"main.py", "--max-upload-size=-1"}),
       "--max-upload-size `-1`, which is no size in MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stats.dump());
    auto read = read_system_stats(c.stats);
    EXPECT_FALSE(read);
    EXPECT_EQ(read.error, c.error);
  }
}

// Node ids are compared as numbers, part by part around the colon: 2, 5:3, 5:10, 9, 10. Compared
// as text, 10 would come before 2 and 5:10 before 5:3. Within one node the files keep their list
// order.
TEST(ComfyServerHistory, OutputsInNodeOrderThenListOrder) {
  // Shapes from ComfyUI's nodes: SaveImage's images, SaveAnimatedWEBP's
  // "animated" flags, VideoHelperSuite's gifs with extra fields, SaveGLB's
  // "3d", PreviewAny's text, Preview3D's model path and camera.
  const Json history = Json::parse(R"({"p1": {
    "prompt": [], "status": {"status_str": "success", "completed": true},
    "outputs": {
      "10": {"3d": [{"filename": "mesh_00001_.glb", "subfolder": "mesh", "type": "output"}]},
      "9": {"images": [{"filename": "b_00001_.webp", "subfolder": "", "type": "output"}], "animated": [true]},
      "2": {"images": [{"filename": "a_00001_.png", "subfolder": "", "type": "output"},
                       {"filename": "a_00002_.png", "subfolder": "", "type": "output"}]},
      "5:3": {"gifs": [{"filename": "v_00001.mp4", "subfolder": "", "type": "temp", "format": "video/h264-mp4",
                        "frame_rate": 25.0, "fullpath": "/x/temp/v_00001.mp4"}]},
      "5:10": {"audio": [{"filename": "s_00001_.flac", "subfolder": "", "type": "output"}]},
      "11": {"text": ["hello"]},
      "12": {"result": ["3d/preview3d_ab.glb", null]},
      "13": {"result": ["preview3d_cd.glb", {"position": [0, 1, 2]}]},
      "14": {"images": [{"filename": "", "subfolder": "", "type": "output"}], "result": [""]}
    }}})");
  auto read = read_prompt_outputs(history, "p1");
  ASSERT_TRUE(read) << read.error;
  // The fields are node id, output key, file name, subfolder and type. A path in `result` is split
  // at its slash, so `3d/preview3d_ab.glb` becomes that name in subfolder `3d`, with type
  // `output`. Flags, plain text, null, the camera object and empty names yield no entry, which is
  // why nodes 11 and 14 are missing here.
  const std::vector<ComfyOutputFile> expected = {
      {"2", "images", "a_00001_.png", "", "output"},    {"2", "images", "a_00002_.png", "", "output"},
      {"5:3", "gifs", "v_00001.mp4", "", "temp"},       {"5:10", "audio", "s_00001_.flac", "", "output"},
      {"9", "images", "b_00001_.webp", "", "output"},   {"10", "3d", "mesh_00001_.glb", "mesh", "output"},
      {"12", "result", "preview3d_ab.glb", "3d", "output"}, {"13", "result", "preview3d_cd.glb", "", "output"},
  };
  EXPECT_EQ(*read.value, expected);
}

// A record without `outputs` is an error, while one whose `outputs` is an empty object is a
// success with an empty list. Callers can thus tell an unusable answer from a prompt that wrote no
// files.
TEST(ComfyServerHistory, AnswersWithoutThePromptsOutputs) {
  struct Case {
    Json history;
    const char* error;
  } cases[] = {
      {Json::array(), "no JSON object"},
      {Json::object(), "no record of prompt p1"},
      {Json{{"other", {{"outputs", Json::object()}}}}, "no record of prompt p1"},
      {Json{{"p1", {{"status", Json::object()}}}}, "no outputs for prompt p1"},
      {Json{{"p1", {{"outputs", {{"3", "x"}}}}}}, "node 3's outputs are no JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.history.dump());
    auto read = read_prompt_outputs(c.history, "p1");
    EXPECT_FALSE(read);
    EXPECT_EQ(read.error, c.error);
  }
  auto none = read_prompt_outputs(Json{{"p1", {{"outputs", Json::object()}}}}, "p1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value->empty()) << "a prompt whose nodes wrote nothing";
}

// Nothing listens for this test: the check works on the set passed in, and the server object
// supplies only the URL for the message. The missing names follow the required list, each once, so
// SMPLToGLB comes before GVHMRInference although a sorted set would reverse them. An empty
// requirement passes.
TEST(ComfyServerNodes, AbsentClassesAreNamedInTheOrderRequired) {
  ComfyServer server(parse_comfy_server_url("http://127.0.0.1:9188").value());
  const std::set<std::string> available = {"LoadImage", "SaveImage", "EmptyImage"};
  EXPECT_TRUE(server.require_node_classes(available, {"SaveImage", "LoadImage"}).ok());
  EXPECT_TRUE(server.require_node_classes(available, {}).ok());
  auto missing = server.require_node_classes(available, {"SMPLToGLB", "SaveImage", "GVHMRInference", "SMPLToGLB"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "the server at http://127.0.0.1:9188 lacks nodes: SMPLToGLB, GVHMRInference");
}

TEST(ComfyServerAnswers, NestingDeepEnoughToTakeTheStackIsRefused) {
  // 200,000 arrays in a device: printing it into the message recursed once
  // per level and took the stack, on the window's main thread.
  testing::FakeTools fakes;
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  testing::write_file(fakes.dir() / "stats.json", "{\"devices\": [" + deep + "]}");
  testing::write_file(fakes.dir() / "info.json", "{\"SMPLToGLB\": " + deep + "}");
  // The fake server is told to answer these two paths with the prepared files, and this is set up
  // before it is started.
  fakes.script("comfyui_server", {{"bodies", {{"/system_stats", (fakes.dir() / "stats.json").string()},
                                              {"/object_info", (fakes.dir() / "info.json").string()}}}});
  const std::uint16_t port = testing::free_port();
  testing::ServerProcess server;
  // An empty text from start means success. The port given to the tool and the one given to start
  // must be the same number.
  ASSERT_EQ(server.start(Command(testing::FakeTools::tool("comfyui_server").string(), {"--port", std::to_string(port)}),
                         fakes.dir() / "server.log", port, "/system_stats"),
            "");
  ComfyServer comfy(parse_comfy_server_url(server.url).value());
  auto stats = comfy.system_stats();
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().to_string(), "the ComfyUI server at " + server.url +
                                           " answered GET /system_stats with no valid JSON (nested deeper than 64 "
                                           "levels)");
  // The second endpoint is asked as well, because the depth limit has to hold for each answer that
  // is parsed, not just for the stats.
  auto classes = comfy.node_classes();
  ASSERT_FALSE(classes.ok());
  EXPECT_THAT(classes.error().to_string(), HasSubstr("answered GET /object_info with no valid JSON (nested deeper"));
}

TEST(ComfyServerUpload, AFileGoesIntoTheServersInputFolderWhole) {
  // Through comfy-cli a 1 GiB video took 3 GiB of memory: the file is now
  // streamed from disk.
  testing::FakeTools fakes;
  const fs::path base = fakes.dir() / "server";
  fs::create_directories(base);
  // The 11 extra bytes make the length no multiple of a power-of-two block, so a final partial
  // block has to be sent too.
  std::string bytes(3 * 1024 * 1024 + 11, '\0');
  // The pattern repeats every 253 bytes, which is coprime to any power of two, so a lost, doubled
  // or swapped block of such a size shifts it and shows in the comparison. It also contains zero
  // bytes, at 0, 253 and so on, which would cut the data short if it were handled as a C string.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 253);
  testing::write_file(fakes.dir() / "videos" / "walk 01.mp4", bytes);
  const std::uint16_t port = testing::free_port();
  testing::ServerProcess server;
  // The base directory decides where the server stores uploads, and the test later reads the file
  // back from `input` below it.
  ASSERT_EQ(server.start(Command(testing::FakeTools::tool("comfyui_server").string(),
                                 {"--port", std::to_string(port), "--", "--base-directory", base.string()}),
                         fakes.dir() / "server.log", port, "/system_stats"),
            "");
  ComfyServer comfy(parse_comfy_server_url(server.url).value());
  auto name = comfy.upload(fakes.dir() / "videos" / "walk 01.mp4");
  ASSERT_TRUE(name.ok()) << name.error().to_string();
  EXPECT_EQ(*name, "walk 01.mp4");
  EXPECT_EQ(testing::read_file(base / "input" / "walk 01.mp4"), bytes);
  // A file that cannot be found comes back as an error naming it, not as an exception or an empty
  // upload.
  auto missing = comfy.upload(fakes.dir() / "videos" / "gone.mp4");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().to_string(), HasSubstr("gone.mp4"));
}

// A space becomes %20, and a literal plus is escaped because many query decoders read it as a
// space. Escaping works on bytes, not characters: é is C3 A9 in UTF-8 and gives two escapes. Those
// bytes are negative where char is signed, so they must be taken as unsigned before the hex digits
// are formed.
TEST(UrlQueryEscape, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(url_query_escape("a_b-c.d~9"), "a_b-c.d~9");
  EXPECT_EQ(url_query_escape("my clip/x&y=1?#%+"), "my%20clip%2Fx%26y%3D1%3F%23%25%2B");
  EXPECT_EQ(url_query_escape("é"), "%C3%A9");
  EXPECT_EQ(url_query_escape(""), "");
}

}  // namespace
}  // namespace movelta

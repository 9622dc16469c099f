/*
 * Runs one workflow on a ComfyUI server and turns what the server says about it into events.
 * PromptRunner::follow is the main path: it gets a greeted websocket from open, queues the prompt
 * under that socket's client id, then alternates between waiting on the socket and passing each
 * message to PromptMessages until that reports an end. PromptMessages holds the state of a single
 * prompt, including the progress reports it keeps back, so a new one is made per run. PromptStop
 * carries a stop request and the queued prompt's id between threads. The readers at the bottom
 * take a node, a prompt or a fraction out of an event again.
 */
#include "backend/runtime/comfy_run.h"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "backend/core/config.h"
#include "backend/core/json_reader.h"
#include "backend/runtime/comfycli.h"
#include "backend/runtime/http.h"

namespace movelta {

namespace {

using Clock = std::chrono::steady_clock;

// comfy-cli's machine output dialect, which its events name.
constexpr const char* kEventSchema = "event/1";
// comfy-cli throttles a node's progress events to ten a second.
constexpr std::chrono::milliseconds kProgressInterval{100};
// comfy-cli keeps a failed node's last two traceback frames.
constexpr std::size_t kTracebackFrames = 2;

// A node id as text: ComfyUI's are strings; a number is taken as its digits.
std::optional<std::string> id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Signed and unsigned integers both pass, so 12 becomes "12"; a float such as 12.0, a null or a
  // boolean gives none.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  return std::nullopt;
}

// A missing key, a value that is no string and an object that is none all read as the empty
// string, so callers test for empty and need no check of their own on server input.
std::string string_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The pointer leads into the workflow itself, so it holds only while that lives unchanged; null
// when the id is absent or its entry is no object.
const Json* node_of(const Json& workflow, const std::string& node) {
  if (!workflow.is_object()) return nullptr;
  auto it = workflow.find(node);
  return it != workflow.end() && it->is_object() ? &*it : nullptr;
}

std::string class_type_of(const Json& workflow, const std::string& node) {
  const Json* entry = node_of(workflow, node);
  return entry ? string_of(*entry, "class_type") : std::string();
}

// comfy-cli's label of a node: its _meta.title, else its class, else its id.
std::string title_of(const Json& workflow, const std::string& node) {
  if (const Json* entry = node_of(workflow, node)) {
    if (auto meta = entry->find("_meta"); meta != entry->end()) {
      // An empty title counts as none: {"_meta": {"title": ""}, "class_type": "LoadImage"} is
      // labelled "LoadImage".
      if (std::string title = string_of(*meta, "title"); !title.empty()) return title;
    }
    if (std::string class_type = string_of(*entry, "class_type"); !class_type.empty()) return class_type;
  }
  return node;
}

std::string trimmed(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has to leave here, since substr throws when it is given npos as
  // its start. Otherwise both ends are inclusive: "  a b\n" starts at 2 and ends at 4, so 3
  // characters are kept.
  if (start == std::string::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// What comfy-cli makes of an execution_error: its verdict's message, then
// the cause failure_cause reads from the verdict's details.
std::string execution_failure(const Json& data) {
  // The contains test comes first because operator[] on a const Json must not be given a key that
  // is absent.
  const std::optional<std::string> node = data.contains("node_id") ? id_text(data["node_id"]) : std::nullopt;
  const std::string node_type = string_of(data, "node_type");
  std::string cause = trimmed(string_of(data, "exception_message"));
  // Only what the server said: the cause then holds no empty fields.
  Json details = Json::object();
  if (!cause.empty()) details["exception_message"] = cause;
  // Set after details took the server's message, so this stock sentence shows in the text but is
  // not passed on as something the server said.
  if (cause.empty()) cause = "ComfyUI reported an execution error.";
  std::string text = cause;
  // Gives "KSampler (node 7): out of memory" with both known, "KSampler: out of memory" without an
  // id, and the bare cause without a class, even when the id is known.
  if (!node_type.empty()) text = node_type + (node ? " (node " + *node + ")" : "") + ": " + cause;
  if (node) details["node_id"] = *node;
  if (!node_type.empty()) details["node_type"] = node_type;
  if (std::string type = string_of(data, "exception_type"); !type.empty()) details["exception_type"] = type;
  Json frames = data.contains("traceback") ? data["traceback"] : Json::array();
  // A traceback sent as one string is treated as a list with a single frame.
  if (frames.is_string()) frames = Json::array({frames});
  if (frames.is_array() && !frames.empty()) {
    Json tail = Json::array();
    // Of 5 frames the loop takes indexes 3 and 4. The comparison keeps the unsigned subtraction
    // from wrapping when there are fewer than two. Entries that are no strings are dropped without
    // looking further back, so the tail can be shorter.
    for (std::size_t i = frames.size() > kTracebackFrames ? frames.size() - kTracebackFrames : 0; i < frames.size(); ++i) {
      if (frames[i].is_string()) tail.push_back(frames[i]);
    }
    details["traceback_tail"] = tail;
  }
  // failure_cause is given an object with "details" in it, hence the wrapping; when it has nothing
  // to tell, the text stays one part without a trailing line break.
  if (std::string told = failure_cause(Json{{"details", details}}); !told.empty()) text += "\n" + told;
  return text;
}

// A hex string of random bytes, as a client id.
std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Unique enough among this machine's runs; the id only routes messages.
    const auto now = Clock::now().time_since_epoch().count();
    // The remainder keeps the shift at 56 bits or less, within the width of a 64-bit count; the
    // second eight bytes therefore repeat the first.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xAF becomes "af" and the 16 bytes make 32 characters.
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

}  // namespace

PromptMessages::PromptMessages(Json workflow, std::string prompt_id, std::string server_url)
    : workflow_(std::move(workflow)), prompt_id_(std::move(prompt_id)), server_url_(std::move(server_url)) {}

// The fields that executing, execution_cached and executed events share. A node the workflow does
// not hold still gets an event, with its id as title and an empty class_type.
Json PromptMessages::event(const char* type, const std::string& node) const {
  return {{"schema", kEventSchema}, {"type", type}, {"node", node}, {"title", title_of(workflow_, node)},
          {"class_type", class_type_of(workflow_, node)}, {"prompt_id", prompt_id_}};
}

// Both "executing" and "executed" lead here for the same node; the search keeps one entry, at the
// place of the first.
void PromptMessages::ran(const std::string& node) {
  if (std::find(executed_.begin(), executed_.end(), node) == executed_.end()) executed_.push_back(node);
}

// The lookup with at() cannot fail: read holds a report only for a node that already has a
// last_progress_ entry, and those entries are never erased. A node heard at 0 ms whose report at
// 40 ms is held comes due at 100 ms.
std::optional<Clock::time_point> PromptMessages::next_due() const {
  std::optional<Clock::time_point> due;
  for (const auto& [node, held] : held_progress_) {
    const Clock::time_point at = last_progress_.at(node) + kProgressInterval;
    if (!due || at < *due) due = at;
  }
  return due;
}

std::vector<Json> PromptMessages::due(Clock::time_point now) {
  std::vector<Json> events;
  for (auto it = held_progress_.begin(); it != held_progress_.end();) {
    if (now - last_progress_[it->first] < kProgressInterval) {
      ++it;
      continue;
    }
    // Sending a held report starts the node's interval anew, so the next one is measured from now
    // and not from when the report arrived.
    last_progress_[it->first] = now;
    events.push_back(std::move(it->second));
    // erase returns the following entry, which is why this branch does not advance the iterator
    // itself.
    it = held_progress_.erase(it);
  }
  return events;
}

std::vector<Json> PromptMessages::read(const Json& message, Clock::time_point now) {
  std::vector<Json> events;
  if (end_ != End::Running || !message.is_object()) return events;
  const std::string type = string_of(message, "type");
  auto d = message.find("data");
  if (d == message.end() || !d->is_object()) return events;
  const Json& data = *d;
  if (string_of(data, "prompt_id") != prompt_id_) return events;
  if (type != "progress") {
    // What a node reported last comes before whatever follows it.
    for (auto& [node, held] : held_progress_) {
      // Counts as a report sent, so progress of the same node right after this message is held
      // again unless it is its last step.
      last_progress_[node] = now;
      events.push_back(std::move(held));
    }
    held_progress_.clear();
  }

  if (type == "executing") {
    auto n = data.find("node");
    // A message without the key says nothing about the end; only an explicit null does.
    if (n == data.end()) return events;
    if (n->is_null()) {
      // ComfyUI's word that the prompt is done: it comes after
      // execution_success, once the prompt's record is in the history that
      // its outputs are read from.
      end_ = End::Success;
      return events;
    }
    if (auto node = id_text(*n)) {
      ran(*node);
      events.push_back(event("executing", *node));
    }
  } else if (type == "execution_cached") {
    // Cached nodes are not passed to ran, so being listed here does not put a node among the
    // executed ones.
    if (auto nodes = data.find("nodes"); nodes != data.end() && nodes->is_array()) {
      for (const Json& n : *nodes) {
        if (auto node = id_text(n)) events.push_back(event("execution_cached", *node));
      }
    }
  } else if (type == "progress") {
    auto node = data.contains("node") ? id_text(data["node"]) : std::nullopt;
    if (!node) return events;
    const Json value = data.value("value", Json());
    const Json most = data.value("max", Json());
    // The last step goes out at once, even 10 ms after the previous report, so that a node's
    // progress is seen to reach its total. Values that are absent or no numbers never count as a
    // last step.
    const bool last_step = value.is_number() && most.is_number() && value.get<double>() >= most.get<double>();
    Json e = {{"schema", kEventSchema}, {"type", "progress"}, {"node", *node}, {"completed", value},
              {"total", most}, {"prompt_id", prompt_id_}};
    auto seen = last_progress_.find(*node);
    // A node's first report has no entry yet and goes straight out. After one sent at 0 ms, those
    // at 30 and 60 ms are held, the second replacing the first.
    if (seen != last_progress_.end() && now - seen->second < kProgressInterval && !last_step) {
      // Held, the latest of the node's reports, until its turn comes.
      held_progress_[*node] = std::move(e);
      return events;
    }
    // The report being sent is newer than the one held; left in place, the older figure would come
    // out after it and move progress backwards.
    held_progress_.erase(*node);
    last_progress_[*node] = now;
    events.push_back(std::move(e));
  } else if (type == "executed") {
    auto node = data.contains("node") ? id_text(data["node"]) : std::nullopt;
    if (!node) return events;
    ran(*node);
    Json outputs = Json::array();
    if (auto output = data.find("output"); output != data.end() && output->is_object()) {
      // The output maps a category such as "images" to a list of files. Values that are no list,
      // and items without a filename, are not files and are passed over.
      for (const auto& [category, items] : output->items()) {
        if (!items.is_array()) continue;
        for (const Json& item : items) {
          const std::string filename = string_of(item, "filename");
          if (filename.empty()) continue;
          const std::string subfolder = string_of(item, "subfolder");
          std::string file_type = string_of(item, "type");
          if (file_type.empty()) file_type = "output";
          outputs.push_back({{"category", category},
                             {"node_id", *node},
                             {"class_type", class_type_of(workflow_, *node)},
                             {"title", title_of(workflow_, *node)},
                             {"filename", filename},
                             {"subfolder", subfolder},
                             {"type", file_type},
                             {"url", server_url_ + "/view?filename=" + url_query_escape(filename) +
                                         "&subfolder=" + url_query_escape(subfolder) +
                                         "&type=" + url_query_escape(file_type)}});
        }
      }
    }
    Json e = event("executed", *node);
    // Copied, not moved, because the loop below still reads the list to send one output event per
    // file.
    e["outputs"] = outputs;
    events.push_back(std::move(e));
    for (const Json& file : outputs) {
      events.push_back({{"schema", kEventSchema}, {"type", "output"}, {"url", file["url"]}, {"prompt_id", prompt_id_}});
    }
  } else if (type == "execution_error") {
    // The node's inputs stay out of the event: they may hold anything a
    // user typed, keys of web services included.
    Json details = data;
    // Works on a copy, so the message itself is untouched; execution_failure below reads the
    // original but takes only named fields, and the inputs are not among them.
    details.erase("current_inputs");
    events.push_back({{"schema", kEventSchema}, {"type", "execution_error"}, {"prompt_id", prompt_id_},
                      {"details", std::move(details)}});
    end_ = End::Error;
    failure_ = execution_failure(data);
  } else if (type == "execution_interrupted") {
    // An interruption is no failure: failure_ stays empty and follow returns a result with the
    // status "interrupted".
    end_ = End::Interrupted;
  }
  return events;
}

Json queued_event(const Json& workflow, const QueuedPrompt& queued, const std::string& client_id) {
  Json nodes = Json::array();
  if (workflow.is_object()) {
    // The keys come in string order, so node "10" is listed before node "9".
    for (const auto& [id, node] : workflow.items()) {
      if (!node.is_object()) continue;
      nodes.push_back({{"node_id", id}, {"class_type", string_of(node, "class_type")}, {"title", title_of(workflow, id)}});
    }
  }
  return {{"schema", kEventSchema}, {"type", "queued"}, {"prompt_id", queued.prompt_id}, {"client_id", client_id},
          {"validation_warnings", queued.warnings}, {"nodes", std::move(nodes)}};
}

// Returns a copy made under the lock, since the thread of the run may be storing the id at the
// same moment.
std::optional<std::string> PromptStop::prompt_id() const {
  std::lock_guard lock(mutex_);
  return prompt_;
}

void PromptStop::queued(const std::string& prompt_id) {
  std::lock_guard lock(mutex_);
  prompt_ = prompt_id;
}

namespace {

BackendError stopped(const std::string& prompt_id) {
  return BackendError::other(prompt_id.empty() ? "the run was stopped before its prompt was queued"
                                               : "the run of prompt " + prompt_id + " was stopped");
}

// Waits for the status message ComfyUI greets a client with once it has
// the client's websocket among its own: a prompt queued after it has every
// message of its run sent there.
Status greeted(WebSocket& socket, const std::string& server_url, const PromptRunLimits& limits,
               const StopSignal* stop) {
  // One deadline covers the whole greeting, so a server that keeps sending other messages cannot
  // stretch the wait.
  const Clock::time_point deadline = Clock::now() + limits.websocket.connect_timeout;
  for (;;) {
    // Rounded up, so that a rest of 0.4 ms is waited for as 1 ms and not turned into a wait of
    // zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto received = socket.receive(std::max(left, std::chrono::milliseconds(0)), stop);
    if (!received) return std::move(received).error();
    if (received->kind == WebSocketReceived::Kind::Stopped) return stopped("");
    if (received->kind == WebSocketReceived::Kind::Silence) {
      return BackendError::other("the ComfyUI server at " + server_url + " took the websocket " + socket.url() +
                                 " but sent it no status: it is no ComfyUI, or a stalled one");
    }
    const std::optional<Json> message = parse_json(received->text);
    // Anything else, including text that is no JSON, is skipped and the loop goes on for the time
    // left.
    if (message && message->is_object() && message->value("type", Json()) == "status") return Status::success();
  }
}

}  // namespace

PromptRunner::PromptRunner(ComfyServer server, PromptRunLimits limits)
    : server_(std::move(server)), limits_(limits) {}

PromptRunner::~PromptRunner() = default;

Status PromptRunner::open(const StopSignal* stop) {
  // A websocket kept from the last run serves when it still answers.
  if (socket_ && Clock::now() - idle_since_ <= limits_.keep_socket &&
      socket_->ping(limits_.websocket.connect_timeout, stop)) {
    return Status::success();
  }
  socket_.reset();
  if (stop && stop->raised()) return stopped("");
  client_id_ = random_id();
  auto socket = WebSocket::connect(server_.address.host, server_.address.port, "/ws?clientId=" + client_id_,
                                   limits_.websocket, stop);
  // Asked before the connection's own error is looked at, so that an attempt cut short by a stop
  // is reported as a stop.
  if (stop && stop->raised()) return stopped("");
  if (!socket) return std::move(socket).error();
  MOVELTA_TRY(greeted(*socket, server_.address.url, limits_, stop));
  // Kept only once greeted; every earlier return leaves socket_ empty, and the next run connects
  // afresh.
  socket_.emplace(std::move(socket).value());
  return Status::success();
}

Result<RunResult> PromptRunner::run(const Json& workflow, const RunEventCallback& on_event, PromptStop* stop) {
  auto result = follow(workflow, on_event, stop);
  // A run that failed, whatever failed, leaves the next a websocket of its own.
  if (result) {
    // An interrupted prompt also arrives here as a result, so its socket is kept; the time spent
    // idle counts from now.
    idle_since_ = Clock::now();
  } else {
    socket_.reset();
  }
  return result;
}

Result<RunResult> PromptRunner::follow(const Json& workflow, const RunEventCallback& on_event, PromptStop* stop) {
  const Clock::time_point start = Clock::now();
  const StopSignal* signal = stop ? &stop->signal() : nullptr;
  const std::string& url = server_.address.url;
  if (stop && stop->requested()) return stopped("");
  MOVELTA_TRY(open(signal));

  auto queued = server_.queue_prompt(workflow, client_id_);
  if (!queued) return std::move(queued).error();
  const std::string& prompt_id = queued->prompt_id;
  // Stored before the stop is tested again below. A stop raised while the prompt was being queued
  // is then seen there, and the prompt is cancelled instead of being followed.
  if (stop) stop->queued(prompt_id);
  // Anything that ends the wait before the prompt does leaves it to the
  // server no longer: the next prompt need not wait behind it.
  auto abandon = [&](BackendError error) -> BackendError {
    server_.cancel_prompt(prompt_id);
    return error;
  };
  if (stop && stop->requested()) return abandon(stopped(prompt_id));
  // Nothing has been read from the socket since queueing, so this event comes before all others of
  // the run even if the server has already started.
  on_event(queued_event(workflow, *queued, client_id_));

  PromptMessages messages(workflow, prompt_id, url);
  Clock::time_point heard = Clock::now();
  while (messages.end() == PromptMessages::End::Running) {
    // Until the server's silence is too long, or a held report is due.
    Clock::time_point until = heard + limits_.idle;
    // With 600 s of silence allowed and a held report due in 40 ms, the wait is 40 ms; waking for
    // it does not touch heard, so the silence keeps counting.
    if (const auto due = messages.next_due()) until = std::min(until, *due);
    const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()),
                               std::chrono::milliseconds(0));
    auto received = socket_->receive(wait, signal);
    if (!received) {
      return abandon(BackendError::other(received.error().to_string() + " before prompt " + prompt_id + " ended"));
    }
    if (received->kind == WebSocketReceived::Kind::Stopped) return abandon(stopped(prompt_id));
    if (received->kind == WebSocketReceived::Kind::Silence) {
      const Clock::time_point now = Clock::now();
      // Silence here only means that the wait ran out, perhaps just for a held report, so the time
      // since heard decides whether the run ends.
      if (now - heard >= limits_.idle) return abandon(BackendError::other(run_silence_text(limits_.idle)));
      for (Json& event : messages.due(now)) on_event(std::move(event));
      continue;
    }
    // Whatever arrives counts as a sign of life, also messages of other prompts and text that is
    // no JSON.
    heard = Clock::now();
    // Whatever is no JSON (a proxy's noise) is passed over, as comfy-cli does.
    const std::optional<Json> message = parse_json(received->text);
    if (!message) continue;
    for (Json& event : messages.read(*message, Clock::now())) on_event(std::move(event));
  }
  // The prompt has ended on the server by itself, so there is nothing to cancel.
  if (messages.end() == PromptMessages::End::Error) return BackendError::other(messages.failure());
  RunResult result;
  result.status = messages.end() == PromptMessages::End::Interrupted ? "interrupted" : "completed";
  result.prompt_id = prompt_id;
  // Measured from the top of follow, so opening the websocket and queueing are included.
  result.elapsed_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.executed_node_ids = messages.executed_node_ids();
  return result;
}

Result<RunResult> run_prompt(const ComfyServer& server, const Json& workflow, const PromptRunLimits& limits,
                             const RunEventCallback& on_event, PromptStop* stop) {
  return PromptRunner(server, limits).run(workflow, on_event, stop);
}

std::string run_silence_text(std::chrono::milliseconds idle) {
  // Rounds to the nearest tenth: 1250 ms gives 13 tenths and "1.3", while 600000 ms gives 6000 and
  // prints as "600" without a decimal.
  const long long tenths = (idle.count() + 50) / 100;
  const std::string seconds = std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
  return "ComfyUI sent nothing for " + seconds + " s, the longest silence a run may have. A slow machine may need "
         "longer: set " + std::string(kRunIdleTimeoutVariable) + " to more seconds.";
}

// The first place that holds a string wins. A numeric id is not converted here, and an event that
// names no node, such as "output", gives none.
std::optional<std::string> node_id_from_event(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  if (auto n = event.find("node"); n != event.end() && n->is_string()) return n->get<std::string>();
  if (auto n = event.find("node_id"); n != event.end() && n->is_string()) return n->get<std::string>();
  if (auto d = event.find("data"); d != event.end() && d->is_object()) {
    if (auto n = d->find("node_id"); n != d->end() && n->is_string()) return n->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> prompt_id_from_event(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto named = [](const Json& in) -> std::optional<std::string> {
    auto p = in.find("prompt_id");
    // An empty id counts as missing, so one at the top does not hide a usable one in "data".
    if (p == in.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
    return p->get<std::string>();
  };
  if (auto id = named(event)) return id;
  if (auto d = event.find("data"); d != event.end() && d->is_object()) return named(*d);
  return std::nullopt;
}

std::optional<float> progress_fraction_from_event(const Json& event) {
  if (!event.is_object()) return std::nullopt;
  auto completed = event.find("completed");
  auto total = event.find("total");
  if (completed == event.end() || total == event.end() || !completed->is_number() || !total->is_number()) {
    return std::nullopt;
  }
  double c = completed->get<double>();
  double t = total->get<double>();
  // Written as a negation so that a NaN total is refused along with zero and negative ones.
  if (!(t > 0)) return std::nullopt;
  // 5 of 20 gives 0.25; 25 of 20 would give 1.25 and is cut to 1 below, as a negative share is
  // raised to 0.
  double f = c / t;
  if (f < 0) f = 0;
  if (f > 1) f = 1;
  return static_cast<float>(f);
}

}  // namespace movelta

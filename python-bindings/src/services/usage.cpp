// Usage-log scanning: JSON Lines event logs, plain or gzip, aggregated per session.
//
// Files are streamed in blocks and split into lines as they arrive, so memory follows the longest line,
// not the file. Unreadable files, malformed lines and damaged gzip data are not errors: a file
// contributes the lines read before the failure and its scan ends there.
//
// Thread-safety: scanning works on the caller's own map; the hash seed is a process-wide constant set
// once under the C++ static-initialisation guarantee.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "platform/json.hpp"
#include "platform/seeded_hash.hpp"
#include "platform/unicode.hpp"
#include "services/usage.hpp"

namespace ombrix::usage {

struct Accumulator {
    std::string task_type{"default"};
    std::uint32_t tool_calls = 0;
    std::uint32_t tool_failures = 0;
    std::uint32_t tokens = 0;  // no log member feeds it yet
};

// Session ids come from the logs; a per-process random seed keeps crafted ids from colliding.
using Sessions = std::unordered_map<std::string, Accumulator, platform::SeededTextHash, std::equal_to<>>;

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kGzipInputBlock = 32 * 1024;

// A byte stream: read() gives >0 bytes, 0 at the clean end, -1 on a failure (the stream then stays failed).
class Source {
public:
    explicit Source(int fd) : fd_(fd) {}
    virtual ~Source() {
        if (fd_ >= 0) ::close(fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual long read(char* out, std::size_t cap) = 0;

protected:
    long read_fd(char* out, std::size_t cap) {
        for (;;) {
            ssize_t got = ::read(fd_, out, cap);
            if (got >= 0) return static_cast<long>(got);
            if (errno != EINTR) return -1;
        }
    }
    int fd_;
};

class PlainSource final : public Source {
public:
    using Source::Source;
    long read(char* out, std::size_t cap) override { return read_fd(out, cap); }
};

// RFC 1952 members one after another; anything after a member that is not another member is damage.
class GzipSource final : public Source {
public:
    explicit GzipSource(int fd) : Source(fd), in_(kGzipInputBlock) {
        ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    }
    ~GzipSource() override {
        if (ready_) inflateEnd(&z_);
    }

    long read(char* out, std::size_t cap) override {
        if (!ready_ || failed_) return -1;
        for (;;) {
            if (z_.avail_in == 0 && !input_done_) {
                long got = read_fd(in_.data(), in_.size());
                if (got < 0) return fail();
                if (got == 0) input_done_ = true;
                z_.next_in = reinterpret_cast<Bytef*>(in_.data());
                z_.avail_in = static_cast<uInt>(got);
            }
            if (z_.avail_in == 0 && input_done_) return in_member_ ? fail() : 0;  // truncated member
            z_.next_out = reinterpret_cast<Bytef*>(out);
            z_.avail_out = static_cast<uInt>(cap);
            in_member_ = true;
            int rc = inflate(&z_, Z_NO_FLUSH);
            long produced = static_cast<long>(cap - z_.avail_out);
            if (rc == Z_STREAM_END) {
                in_member_ = false;
                if (inflateReset(&z_) != Z_OK) failed_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                failed_ = true;  // hand out what this call produced, fail on the next
            }
            if (produced > 0) return produced;
            if (failed_) return -1;
        }
    }

private:
    long fail() {
        failed_ = true;
        return -1;
    }
    z_stream z_{};
    std::vector<char> in_;
    bool ready_ = false;
    bool failed_ = false;
    bool input_done_ = false;
    bool in_member_ = false;
};

// Inflates on a helper thread a few blocks ahead of the scanner, so decompression and line scanning
// overlap. The helper touches no Python object and only the ring below; memory stays at kRingBlocks
// blocks whatever the file size. The scanner reads the same bytes, in order, as from GzipSource itself.
class PipelinedGzipSource final : public Source {
public:
    explicit PipelinedGzipSource(int fd) : Source(-1), inner_(fd) {
        for (Block& b : ring_) b.data.resize(kReadBlock);
        try {
            worker_ = std::thread([this] { produce(); });
        } catch (const std::system_error&) {
            // No thread to be had: inflate on the calling thread.
        }
    }
    ~PipelinedGzipSource() override {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    long read(char* out, std::size_t cap) override {
        if (!worker_.joinable()) return inner_.read(out, cap);
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return filled_ > 0; });
        Block& b = ring_[head_];
        if (b.size <= 0) return b.size;  // the end or a failure: kept for every later read
        const std::size_t n = std::min(cap, static_cast<std::size_t>(b.size) - b.offset);
        std::memcpy(out, b.data.data() + b.offset, n);
        b.offset += n;
        if (b.offset == static_cast<std::size_t>(b.size)) {
            head_ = (head_ + 1) % kRingBlocks;
            --filled_;
            lock.unlock();
            changed_.notify_all();
        }
        return static_cast<long>(n);
    }

private:
    static constexpr std::size_t kRingBlocks = 4;
    struct Block {
        std::vector<char> data;
        long size = 0;
        std::size_t offset = 0;
    };

    void produce() {
        for (;;) {
            std::size_t slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || filled_ < kRingBlocks; });
                if (stop_) return;
                slot = tail_;
            }
            Block& b = ring_[slot];  // not visible to the scanner until counted below
            long got = inner_.read(b.data.data(), b.data.size());
            {
                std::lock_guard<std::mutex> lock(mutex_);
                b.size = got;
                b.offset = 0;
                tail_ = (tail_ + 1) % kRingBlocks;
                ++filled_;
            }
            changed_.notify_all();
            if (got <= 0) return;
        }
    }

    GzipSource inner_;
    std::array<Block, kRingBlocks> ring_;
    std::size_t head_ = 0, tail_ = 0, filled_ = 0;
    bool stop_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
};

// What one log line says, as views into the line (or into its parsed tree).
struct Event {
    std::string_view session_id;
    enum class Kind : std::uint8_t { None, Call, Result, Classification } kind = Kind::None;
    bool failure = false;                    // Result: data.success is false
    std::optional<std::string_view> task;    // Classification: data.task_type when it is a string
};

Event::Kind event_kind(std::string_view type) {
    if (type == "tool_call") return Event::Kind::Call;
    if (type == "tool_result") return Event::Kind::Result;
    if (type == "task_classification") return Event::Kind::Classification;
    return Event::Kind::None;
}

// --- the full reader's tree -------------------------------------------------------------------------

const json::Value* member(const json::Object& object, std::string_view key) {
    auto it = std::lower_bound(object.begin(), object.end(), key,
                               [](const json::Member& m, std::string_view k) { return m.first < k; });
    if (it == object.end() || it->first != key) return nullptr;
    return &it->second;
}

const std::string* as_string(const json::Value* v) { return v ? std::get_if<std::string>(&v->v) : nullptr; }
const json::Object* as_object(const json::Value* v) { return v ? std::get_if<json::Object>(&v->v) : nullptr; }

std::optional<Event> event_from_tree(const json::Value& root) {
    const json::Object* object = std::get_if<json::Object>(&root.v);
    if (!object) return std::nullopt;
    const std::string* session_id = as_string(member(*object, "session_id"));
    if (!session_id) return std::nullopt;
    Event e;
    e.session_id = *session_id;
    const std::string* type = as_string(member(*object, "event_type"));
    e.kind = type ? event_kind(*type) : Event::Kind::None;
    const json::Object* data = as_object(member(*object, "data"));
    if (data && e.kind == Event::Kind::Result) {
        const json::Value* success = member(*data, "success");
        const bool* flag = success ? std::get_if<bool>(&success->v) : nullptr;
        e.failure = flag && !*flag;
    } else if (data && e.kind == Event::Kind::Classification) {
        if (const std::string* task = as_string(member(*data, "task_type"))) e.task = *task;
    }
    return e;
}

// --- a direct read of text the strict reader has accepted --------------------------------------------
//
// Building the whole tree costs far more than the three members the scanner reads. On an accepted text
// the grammar is known to hold, so members can be walked and values skipped without a tree. Any escape in
// a key or in a string the scanner needs gives up (Walk::Escaped) and the full reader decodes the line.

enum class Walk : std::uint8_t { Done, NotObject, Escaped };

constexpr std::array<bool, 256> byte_table(std::string_view chars) {
    std::array<bool, 256> t{};
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kStructural = byte_table("\"{}[]");
constexpr std::array<bool, 256> kValueEnd = byte_table(",}] \t\n\r");

struct Span {
    const char* p;
    const char* end;

    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // At an opening quote: moves past the closing one; `raw` is the content, `escaped` tells a backslash.
    void string(std::string_view& raw, bool& escaped) {
        const char* begin = ++p;
        escaped = false;
        for (;;) {
            const auto* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (q == nullptr) {
                p = end;
                break;
            }
            const char* run = q;
            while (run > begin && run[-1] == '\\') --run;
            if ((q - run) % 2 == 1) {  // an escaped quote
                escaped = true;
                p = q + 1;
                continue;
            }
            if (!escaped) escaped = std::memchr(begin, '\\', static_cast<std::size_t>(q - begin)) != nullptr;
            p = q;
            break;
        }
        raw = std::string_view(begin, static_cast<std::size_t>(p - begin));
        if (p < end) ++p;
    }
    void value() {
        if (p >= end) return;
        std::string_view raw;
        bool escaped;
        if (*p == '"') return string(raw, escaped);
        if (*p == '{' || *p == '[') {
            std::size_t depth = 0;
            while (p < end) {
                while (p < end && !kStructural[static_cast<unsigned char>(*p)]) ++p;
                if (p == end) return;
                char c = *p;
                if (c == '"') {
                    string(raw, escaped);
                    continue;
                }
                ++p;
                if (c == '{' || c == '[') ++depth;
                else if (--depth == 0) return;
            }
            return;
        }
        while (p < end && !kValueEnd[static_cast<unsigned char>(*p)]) ++p;
    }
};

// Calls on_member(key, value_span) for each member of the object at s.p (later duplicates come later).
template <class OnMember>
Walk members(Span& s, OnMember&& on_member) {
    s.skip_ws();
    if (s.p >= s.end || *s.p != '{') return Walk::NotObject;
    ++s.p;
    s.skip_ws();
    if (s.p < s.end && *s.p == '}') return Walk::Done;
    while (s.p < s.end) {
        std::string_view key;
        bool escaped;
        s.skip_ws();
        s.string(key, escaped);
        if (escaped) return Walk::Escaped;
        s.skip_ws();
        ++s.p;  // ':'
        s.skip_ws();
        const char* begin = s.p;
        s.value();
        if (!on_member(key, Span{begin, s.p})) return Walk::Escaped;
        s.skip_ws();
        if (s.p < s.end && *s.p == ',') {
            ++s.p;
            continue;
        }
        break;
    }
    return Walk::Done;
}

enum class Slot : std::uint8_t { Absent, Other, String, Object, False };

// Classifies a value; false when it is a string with escapes the caller needs decoded.
bool classify(Span v, Slot& slot, std::string_view& text) {
    if (v.p >= v.end) {
        slot = Slot::Other;
        return true;
    }
    switch (*v.p) {
        case '"': {
            bool escaped;
            v.string(text, escaped);
            slot = Slot::String;
            return !escaped;
        }
        case '{':
            slot = Slot::Object;
            text = std::string_view(v.p, static_cast<std::size_t>(v.end - v.p));
            return true;
        case 'f':
            slot = Slot::False;
            return true;
        default:
            slot = Slot::Other;
            return true;
    }
}

Walk event_from_text(std::string_view line, Event& e) {
    Slot sid = Slot::Absent, type = Slot::Absent, data = Slot::Absent;
    std::string_view sid_text, type_text, data_text;
    Span s{line.data(), line.data() + line.size()};
    Walk w = members(s, [&](std::string_view key, Span v) {
        if (key == "session_id") return classify(v, sid, sid_text);
        if (key == "event_type") return classify(v, type, type_text);
        if (key == "data") {
            // Escapes inside "data" matter only for the member read below; keep the span for now.
            std::string_view ignored;
            classify(v, data, ignored);
            data_text = std::string_view(v.p, static_cast<std::size_t>(v.end - v.p));
        }
        return true;
    });
    if (w != Walk::Done) return w;
    if (sid != Slot::String) return Walk::NotObject;  // nothing to count
    e.session_id = sid_text;
    e.kind = type == Slot::String ? event_kind(type_text) : Event::Kind::None;
    if (data != Slot::Object || (e.kind != Event::Kind::Result && e.kind != Event::Kind::Classification)) {
        return Walk::Done;
    }
    Slot wanted = Slot::Absent;
    std::string_view wanted_text;
    std::string_view wanted_key = e.kind == Event::Kind::Result ? "success" : "task_type";
    Span d{data_text.data(), data_text.data() + data_text.size()};
    w = members(d, [&](std::string_view key, Span v) {
        return key != wanted_key || classify(v, wanted, wanted_text);
    });
    if (w != Walk::Done) return w;
    if (e.kind == Event::Kind::Result) e.failure = wanted == Slot::False;
    else if (wanted == Slot::String) e.task = wanted_text;
    return Walk::Done;
}

// --- one line ----------------------------------------------------------------------------------------

void add_one(std::uint32_t& count) {
    if (count != UINT32_MAX) ++count;
}

void count_event(const Event& e, Sessions& sessions) {
    auto it = sessions.find(e.session_id);
    if (it == sessions.end()) it = sessions.emplace(std::string(e.session_id), Accumulator{}).first;
    Accumulator& acc = it->second;
    switch (e.kind) {
        case Event::Kind::Call: add_one(acc.tool_calls); break;
        case Event::Kind::Result:
            if (e.failure) add_one(acc.tool_failures);
            break;
        case Event::Kind::Classification:
            if (e.task) acc.task_type.assign(*e.task);
            break;
        case Event::Kind::None: break;
    }
}

void record_line(std::string_view line, Sessions& sessions) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!unicode::is_valid_utf8(line)) return;
    if (!json::is_valid(line)) return;
    Event e;
    switch (event_from_text(line, e)) {
        case Walk::Done: count_event(e, sessions); return;
        case Walk::NotObject: return;
        case Walk::Escaped: break;
    }
    Result<json::Value> parsed = json::parse(line);
    if (!parsed) return;
    if (std::optional<Event> full = event_from_tree(*parsed)) count_event(*full, sessions);
}

// Lines end at '\n'; the last one may lack it. After a read failure the unfinished line is dropped.
void scan_stream(Source& source, Sessions& sessions) {
    std::vector<char> block(kReadBlock);
    std::string carry;
    for (;;) {
        long got = source.read(block.data(), block.size());
        if (got < 0) return;
        if (got == 0) {
            if (!carry.empty()) record_line(carry, sessions);
            return;
        }
        const char* p = block.data();
        const char* end = p + got;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (nl == nullptr) {
                carry.append(p, end);
                break;
            }
            if (carry.empty()) {
                record_line(std::string_view(p, static_cast<std::size_t>(nl - p)), sessions);
            } else {
                carry.append(p, nl);
                record_line(carry, sessions);
                carry.clear();
            }
            p = nl + 1;
        }
    }
}

}  // namespace

// Adds one file's events to the map; a file that cannot be read adds nothing.
void scan_file(std::string_view path, Sessions& sessions) {
    if (path.find('\0') != std::string_view::npos) return;
    std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool gzip = path.size() >= 3 && path.substr(path.size() - 3) == ".gz";
    if (gzip) {
        PipelinedGzipSource source(fd);
        scan_stream(source, sessions);
    } else {
        PlainSource source(fd);
        scan_stream(source, sessions);
    }
}

// Sessions with at least two tool calls, best completion score first.
std::vector<SessionStatsRecord> finish(const Sessions& sessions) {
    std::vector<SessionStatsRecord> out;
    for (const auto& [id, acc] : sessions) {
        if (acc.tool_calls < 2) continue;
        float score = static_cast<float>(acc.tool_failures) / static_cast<float>(acc.tool_calls) * -1.5f + 1.0f;
        out.push_back({id, acc.task_type, acc.tool_calls, acc.tool_failures, acc.tokens, std::max(score, 0.0f)});
    }
    std::stable_sort(out.begin(), out.end(), [](const SessionStatsRecord& a, const SessionStatsRecord& b) {
        return a.completion_score > b.completion_score;
    });
    return out;
}

std::vector<SessionStatsRecord> scan_path(std::string_view path) {
    Sessions sessions;
    scan_file(path, sessions);
    return finish(sessions);
}

std::vector<SessionStatsRecord> scan_paths(const std::vector<std::string>& paths) {
    Sessions sessions;
    for (const std::string& path : paths) scan_file(path, sessions);
    return finish(sessions);
}

}  // namespace ombrix::usage


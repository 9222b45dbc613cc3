// Rendering: the layout's pieces written out in order. Pieces that follow one another in the
// document's copy of the text are written as one.
#include <cstring>

#include "toml/document_layout.hpp"

namespace kiv::toml_edit_detail {
namespace {

// Counts what rendering would write, so that the text is written into a buffer of its final size.
struct SizeSink {
    std::size_t size = 0;
    void operator()(std::string_view s) { size += s.size(); }
};

// Collects runs of adjacent pieces and appends each run at once.
struct StringSink {
    std::string& out;
    const char* run = nullptr;
    std::size_t length = 0;
    void operator()(std::string_view s) {
        if (s.empty()) return;
        if (run != nullptr && s.data() == run + length) {
            length += s.size();
            return;
        }
        flush();
        run = s.data();
        length = s.size();
    }
    void flush() {
        if (length) out.append(run, length);
        run = nullptr;
        length = 0;
    }
};

// Compares what rendering would write with a text, without writing it. A piece that is the very
// place of the text it should match matches without reading it (the usual case: pieces are read
// as views of the text, one after the other).
struct CompareSink {
    const char* at;
    const char* end;
    bool same = true;
    explicit CompareSink(std::string_view expected)
        : at(expected.data()), end(expected.data() + expected.size()) {}
    void operator()(std::string_view s) {
        if (s.data() == at && s.size() <= static_cast<std::size_t>(end - at)) {
            at += s.size();
            return;
        }
        if (s.empty()) return;
        if (!same || s.size() > static_cast<std::size_t>(end - at) ||
            std::memcmp(s.data(), at, s.size()) != 0) {
            same = false;
            at = end = nullptr;
            return;
        }
        at += s.size();
    }
    bool matched() const { return same && at == end; }
};

template <class Out>
void render_kv(const KeyValue& kv, Out& out);

template <class Out>
void render_value(const Value& v, Out& out) {
    if (v.kind != Value::Kind::InlineTable) {
        out(v.raw);
        return;
    }
    out("{");
    for (std::size_t i = 0; i < v.table->entries.size(); ++i) {
        if (i) out(",");
        render_kv(*v.table->entries[i], out);
    }
    out(v.table->empty_blanks);
    out("}");
}

template <class Out>
void render_kv(const KeyValue& kv, Out& out) {
    out(kv.prefix);
    out(kv.key_raw);
    out(kv.eq);
    render_value(kv.value, out);
    out(kv.suffix);
}

template <class Out>
void render_section(const Section& s, Out& out) {
    out(s.header);
    for (const Entry& e : s.body) {
        if (e.kv) {
            render_kv(*e.kv, out);
        } else {
            out(e.trivia);
        }
    }
}

template <class Out>
void render_all(const State& st, Out& out) {
    out(st.bom);
    for (const Section* s : st.sections) {
        if (s->edited) {
            render_section(*s, out);
        } else {
            out(s->read_as);
        }
    }
}

// Written into a string of its final size, counted by a first pass: a buffer that grew would
// leave copies of secrets behind.
template <class RenderInto>
std::string render_sized(RenderInto render_into) {
    SizeSink size;
    render_into(size);
    std::string out;
    out.reserve(size.size);
    StringSink sink{out};
    render_into(sink);
    sink.flush();
    return out;
}

}  // namespace

std::string render(const State& st) {
    return render_sized([&](auto& out) { render_all(st, out); });
}

bool renders_as_read(const Section& s) {
    CompareSink same{s.read_as};
    render_section(s, same);
    return same.matched();
}

std::string render_section(const Section& s) {
    return render_sized([&](auto& out) { render_section(s, out); });
}

}  // namespace kiv::toml_edit_detail

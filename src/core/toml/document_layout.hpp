// The lossless TOML document's storage, shared by its reading, rendering and editing (see
// toml/document.cpp). Every piece of the layout is a view: into the document's own copy of the
// text, or into text an edit wrote. All of it lives in two arenas freed whole with the document:
// one for the bytes of the text (wiped, as it holds a secrets file), one for the structures that
// point into it (which hold no text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kiv::toml_edit_detail {

// Monotonic blocks, each twice the size of the one before; nothing is freed before the arena.
class Arena {
  public:
    explicit Arena(bool wipe_on_free, std::size_t first_block = 4096)
        : wipe_(wipe_on_free), next_block_(first_block) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* allocate(std::size_t size, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (at + size > capacity_) {
            grow(size + align);
            at = (used_ + align - 1) & ~(align - 1);
        }
        used_ = at + size;
        return blocks_.back().data.get() + at;
    }

    // Made by their members' initializers (every member has one), which compile to plain stores
    // rather than a block clear.
    template <class T>
    T* make() {
        static_assert(std::is_trivially_destructible_v<T>, "arena objects are never destroyed");
        return new (allocate(sizeof(T), alignof(T))) T;
    }

    template <class T>
    T* make_array(std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }

    // A copy of `text` that lives as long as the arena.
    std::string_view store(std::string_view text) {
        if (text.empty()) return {};
        char* p = make_array<char>(text.size());
        std::memcpy(p, text.data(), text.size());
        return {p, text.size()};
    }
    std::string_view concat(std::string_view a, std::string_view b) {
        char* p = make_array<char>(a.size() + b.size());
        if (!a.empty()) std::memcpy(p, a.data(), a.size());
        if (!b.empty()) std::memcpy(p + a.size(), b.data(), b.size());
        return {p, a.size() + b.size()};
    }

  private:
    struct Block {
        std::unique_ptr<unsigned char[]> data;
        std::size_t used;  // set when the next block is taken
    };
    void grow(std::size_t at_least);

    bool wipe_;
    std::size_t next_block_;
    std::vector<Block> blocks_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
};

// A vector in an arena, for trivially copyable elements: growing leaves the old storage to the
// arena.
template <class T>
class ArenaVec {
  public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() const { return data_; }
    T* end() const { return data_ + size_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    T& back() const { return data_[size_ - 1]; }

    void reserve(Arena& arena, std::size_t n) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (n <= capacity_) return;
        T* bigger = arena.make_array<T>(n);
        if (size_) std::memcpy(static_cast<void*>(bigger), data_, size_ * sizeof(T));
        data_ = bigger;
        capacity_ = static_cast<std::uint32_t>(n);
    }
    // Replaces the elements by the n from `from`, in storage of exactly that size.
    void assign(Arena& arena, const T* from, std::size_t n) {
        data_ = arena.make_array<T>(n);
        if (n) std::memcpy(static_cast<void*>(data_), from, n * sizeof(T));
        size_ = capacity_ = static_cast<std::uint32_t>(n);
    }
    void push_back(Arena& arena, const T& v) {
        if (size_ == capacity_) reserve(arena, capacity_ ? 2 * std::size_t{capacity_} : 4);
        data_[size_++] = v;
    }
    void insert(Arena& arena, std::size_t at, const T& v) {
        push_back(arena, v);
        std::memmove(static_cast<void*>(data_ + at + 1), data_ + at, (size_ - 1 - at) * sizeof(T));
        data_[at] = v;
    }
    void erase(std::size_t at) {
        std::memmove(static_cast<void*>(data_ + at), data_ + at + 1, (size_ - 1 - at) * sizeof(T));
        --size_;
    }
    template <class Pred>
    void erase_if(Pred&& gone) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; ++i) {
            if (!gone(data_[i])) data_[kept++] = data_[i];
        }
        size_ = static_cast<std::uint32_t>(kept);
    }
    void clear() { size_ = 0; }

  private:
    T* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

struct InlineTable;
struct Value;

struct Value {
    enum class Kind { String, Array, InlineTable, Other };
    // What a strict reading found for an Other value (non-strict readings leave it Unknown).
    enum class Scalar { Unknown, Integer, Boolean };
    Kind kind = Kind::Other;
    Scalar scalar = Scalar::Unknown;
    std::string_view raw;  // the text as written (not used for inline tables); a string's form
    InlineTable* table = nullptr;
    std::int64_t integer = 0;  // Scalar::Integer; Boolean: 0 or 1
    ArenaVec<Value> elements;  // an array's values, from a strict reading only
};

struct KeyValue {
    std::string_view prefix;   // indentation; in an inline table the blanks after "{" or ","
    std::string_view key_raw;  // the (dotted) key as written
    ArenaVec<std::string_view> path;
    std::string_view eq;  // blanks, "=", blanks
    Value value;
    // Blanks, comment, line break; in an inline table the blanks before "," or "}".
    std::string_view suffix;
};

struct Section;

struct InlineTable {
    ArenaVec<KeyValue*> entries;
    std::string_view empty_blanks;  // between "{" and "}" when there are no entries
    Section* section = nullptr;     // the section whose line holds it
};

// One piece of a table's body: a key-value, or a line holding only blanks and a comment.
struct Entry {
    std::string_view trivia;
    KeyValue* kv = nullptr;
};

struct Section {
    std::string_view header;  // the whole header line as written; empty for the root's body
    ArenaVec<Entry> body;
    // The text the section was read from, which its pieces render to until an edit touches it
    // (then `edited`): a section is written out in one piece, and untouched ones run together.
    std::string_view read_as;
    bool edited = false;
};

// Where key-values live: a section's body or an inline table.
struct Container {
    Section* section = nullptr;
    InlineTable* inline_table = nullptr;
};

struct Node;

// The children of a large table by key (open addressing; the keys are the children's own). A
// slot holds a child's place among the children, which are only ever appended: eight bytes a
// slot keep a table of thousands of credentials small in the cache.
class KeyIndex {
  public:
    Node* find(std::string_view key, const ArenaVec<Node*>& children) const;
    // Indexes children[at].
    void add(Arena& arena, const ArenaVec<Node*>& children, std::uint32_t at);

  private:
    struct Slot {
        std::uint32_t hash;
        std::uint32_t child;  // the child's place + 1; 0 for a free slot
    };
    void put(Slot slot);
    void rehash(Arena& arena, std::size_t capacity);
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two
    std::size_t size_ = 0;
};

struct Node {
    enum class Kind : std::uint8_t { Empty, Value, InlineTable, Table, ArrayOfTables };
    // How a table came to be: by its own header, implied by the headers of sub-tables, or by
    // dotted keys.
    enum class Flavour : std::uint8_t { Header, Implicit, Dotted };

    Kind kind = Kind::Empty;
    Flavour flavour = Flavour::Header;
    std::uint32_t depth = 0;  // levels below the root
    std::string_view key;
    Node* parent = nullptr;
    KeyValue* kv = nullptr;  // Value and InlineTable: the key-value that holds the item
    Container where;         // Value, InlineTable: the kv's container; Dotted: its key-values'
    ArenaVec<std::string_view> rel_path;  // Dotted: the dotted path inside `where`
    Section* section = nullptr;           // Header tables
    ArenaVec<Node*> children;             // in the order the text defines them
    ArenaVec<Node*> elements;             // ArrayOfTables
    KeyIndex* by_key = nullptr;

    Node* child(std::string_view k) const {
        if (by_key) return by_key->find(k, children);
        for (Node* node : children) {
            if (node->key == k) return node;
        }
        return nullptr;
    }
    Node* add_child(Arena& arena, std::string_view k, Kind kind_);
    void clear_children() {
        by_key = nullptr;
        children.clear();
    }

  private:
    // A table of thousands of credentials or profiles is looked up by hash, so that reading it
    // stays linear; a small one by a scan, which is cheaper than building the index.
    static constexpr std::size_t kScanUpTo = 8;
};

struct State {
    explicit State(std::size_t text_size, std::size_t parts_hint)
        : bytes(true, text_size + 1024), parts(false, parts_hint) {}

    Arena bytes;            // the text, what edits write, decoded keys: wiped when freed
    Arena parts;            // the layout and the tree, which only point into `bytes`
    std::string_view text;  // the document's copy of the text it was read from
    std::string_view bom;
    std::string_view newline = "\n";
    ArenaVec<Section*> sections;  // sections[0] is the root's body
    Node* root = nullptr;
    // An edit has added or removed key-values or sections (not only written values in place).
    bool reshaped = false;
    // Every section's pieces render to the text it was read from (checked as it is read).
    bool kept = true;
};

// ---- reading (document_read.cpp)

struct ParseFailure {
    std::string message;
};

struct ReadMode {
    // Decides validity itself for a subset of TOML and refuses everything else.
    bool strict = true;
    // The layout is to be rendered: each section is checked to give back its text.
    bool rendered = true;
    // The views point into a copy of the text; otherwise into `text`, which must then outlive the
    // document.
    bool own_copy = true;
    // The caller has found the text valid UTF-8, so a strict reading does not look again.
    bool utf8_checked = false;
};

// Reads `text` into a new document. Throws ParseFailure.
std::unique_ptr<State> read_document(std::string_view text, ReadMode mode);

// The decoded text of a string value's form, as it was read (or written by an edit).
std::string decode_string(std::string_view raw);

// ---- rendering (document_render.cpp)

std::string render(const State& st);
// Whether a section's pieces give back exactly the text it was read from.
bool renders_as_read(const Section& s);
// One section as it renders.
std::string render_section(const Section& s);

// ---- editing (document_edit.cpp)

// A string's value written as a one-line basic string.
std::string basic_string(std::string_view text);

}  // namespace kiv::toml_edit_detail

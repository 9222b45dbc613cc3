// The document's storage: its arenas and the index of a large table's children.
#include "toml/document_layout.hpp"

#include <algorithm>

#include "util/wipe.hpp"

namespace kiv::toml_edit_detail {

// ---- arena

Arena::~Arena() {
    // Only an arena made with wipe_on_free clears its bytes; the unique_ptrs free the blocks after
    // this body runs.
    if (!wipe_) return;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        // The newest block's fill is kept in used_, because grow records a block's used only when
        // a newer block is taken; each block is wiped only up to its used prefix.
        wipe_bytes(blocks_[i].data.get(), i + 1 == blocks_.size() ? used_ : blocks_[i].used);
    }
}

void Arena::grow(std::size_t at_least) {
    if (!blocks_.empty()) blocks_.back().used = used_;
    // A request larger than the planned size gets a block of its own size, and the next block
    // doubles from that. For example, a first block of 4096 makes the next 8192.
    const std::size_t size = std::max(next_block_, at_least);
    // Not value-initialized: pages of a large block that are never written are never touched.
    blocks_.push_back(Block{std::unique_ptr<unsigned char[]>(new unsigned char[size]), 0});
    next_block_ = 2 * size;
    used_ = 0;
    capacity_ = size;
}

// ---- tree

namespace {

// FNV-1a: keys are short, and std::hash's setup costs more than the bytes.
std::uint32_t key_hash(std::string_view key) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

Node* KeyIndex::find(std::string_view key, const ArenaVec<Node*>& children) const {
    const std::uint32_t hash = key_hash(key);
    const std::size_t mask = capacity_ - 1;
    // This is linear probing. add keeps at least half the slots free, so every probe meets a free
    // slot and the loop ends.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot slot = slots_[i];
        if (slot.child == 0) return nullptr;
        // Comparing the stored hash first means a collision rarely reads a child's key.
        if (slot.hash == hash && children[slot.child - 1]->key == key) {
            return children[slot.child - 1];
        }
    }
}

void KeyIndex::add(Arena& arena, const ArenaVec<Node*>& children, std::uint32_t at) {
    // This keeps the load at half or less. With 32 slots, the 16th key fits (2·16 = 32), and the
    // 17th first rehashes to 64.
    if (2 * (size_ + 1) > capacity_) rehash(arena, capacity_ ? 2 * capacity_ : 32);
    put(Slot{key_hash(children[at]->key), at + 1});
}

void KeyIndex::put(Slot slot) {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].child != 0) i = (i + 1) & mask;
    slots_[i] = slot;
    ++size_;
}

void KeyIndex::rehash(Arena& arena, std::size_t capacity) {
    Slot* old = slots_;
    const std::size_t old_capacity = capacity_;
    slots_ = arena.make_array<Slot>(capacity);
    std::fill(slots_, slots_ + capacity, Slot{0, 0});
    capacity_ = capacity;
    // The count is reset because put counts each slot again as it is re-placed.
    size_ = 0;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].child != 0) put(old[i]);
    }
}

Node* Node::add_child(Arena& arena, std::string_view k, Kind kind_) {
    Node* node = arena.make<Node>();
    node->kind = kind_;
    node->key = k;
    node->parent = this;
    node->depth = depth + 1;
    children.push_back(arena, node);
    const auto last = static_cast<std::uint32_t>(children.size() - 1);
    if (by_key) {
        by_key->add(arena, children, last);
    } else if (children.size() > kScanUpTo) {
        by_key = arena.make<KeyIndex>();
        for (std::uint32_t i = 0; i <= last; ++i) by_key->add(arena, children, i);
    }
    return node;
}

}  // namespace kiv::toml_edit_detail

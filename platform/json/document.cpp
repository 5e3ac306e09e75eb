// Documents: describing a Value, and reading elements.
#include "json/document.h"

#include "json/number.h"

namespace tmsh::json {

// Kinds other than Int and Double are read as number text, so callers check first that the element
// is a number. Integers beyond 2^53 may be rounded.
double Element::AsDouble() const {
    switch (kind()) {
    case Kind::Int: return static_cast<double>(Int());
    case Kind::Double: return Real();
    default: return NumberTextToDouble(NumberText());
    }
}

// Scans the members in order, so the first of several equal names wins; a missing name gives a
// default-constructed Element.
Element Element::Find(std::string_view name) const {
    for (ElementMember member : members()) {
        if (SameName(member.name.AsString(), name)) return member.value;
    }
    return Element();
}

namespace {

// Fills in a scalar whose kind Add has already set. Text is stored as pointer and length, so the
// Value's strings must outlive the entry and stay unchanged.
void Describe(DocumentEntry &entry, const Value &value) {
    switch (value.kind()) {
    case Kind::Bool: entry.flag = value.AsBool(); break;
    case Kind::Int: entry.integer = value.AsInt64(); break;
    case Kind::Double: entry.real = value.AsDouble(); break;
    case Kind::NumberText:
    case Kind::String: {
        const std::string &text = value.kind() == Kind::String ? value.AsString() : value.NumberText();
        entry.text = text.data();
        entry.size = text.size();
        break;
    }
    default: break;
    }
}

}  // namespace

// Without recursion: open containers wait on walk_ with the index of the
// member or element to describe next.
void Document::Describe(const Value &value) {
    Clear();
    walk_.clear();
    auto add = [&](const Value &v) {
        DocumentEntry &entry = Add(v.kind());
        if (!v.is_array() && !v.is_object()) {
            json::Describe(entry, v);
            return;
        }
        entry.size = v.is_array() ? v.AsArray().size() : v.AsObject().size();
        // The entry is remembered by index because entries_ can move as it grows.
        walk_.push_back({&v, used_ - 1, 0});
    };
    add(value);
    while (!walk_.empty()) {
        Walk &top = walk_.back();
        DocumentEntry &container = entries_[top.entry];
        // An empty container ends here on its first visit, with span 1.
        if (top.next == container.size) {
            // The span counts the container and everything below it. {"a":[1,2]} fills entries 0
            // to 4: object, name, array, 1, 2; the array at 2 gets span 5 - 2 = 3, the object 5.
            container.span = used_ - top.entry;
            walk_.pop_back();
            continue;
        }
        size_t i = top.next++;
        if (container.kind == Kind::Array) {
            add(top.container->AsArray()[i]);  // may move walk_: top is not used after
        } else {
            const Object::Member &member = *(top.container->AsObject().begin() + static_cast<ptrdiff_t>(i));
            // The name is filled before the member's value is added, since that may move entries_
            // and invalidate the reference.
            DocumentEntry &name = Add(Kind::String);
            name.text = member.first.data();
            name.size = member.first.size();
            add(member.second);
        }
    }
}

// The limit applies to each buffer separately, in elements, not bytes. Swapping with an empty
// temporary releases the memory, which clear() would keep. Described entries may be lost, so call
// this only when they are no longer needed.
void Document::Shrink(size_t limit) {
    if (entries_.size() > limit) {
        std::vector<DocumentEntry>().swap(entries_);
        used_ = 0;
    }
    if (own_text_.capacity() > limit) std::string().swap(own_text_);
    if (open_.capacity() > limit) std::vector<Open>().swap(open_);
    if (walk_.capacity() > limit) std::vector<Walk>().swap(walk_);
}

}  // namespace tmsh::json

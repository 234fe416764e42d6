// The map of named entries in a template record: entries kept in the order
// in which they were first inserted, which for a template read from a file
// is the order of the document, with lookup by name in constant time.
//
// The order is what callers observe when they walk a map (the dict of
// `SpecBuilder.parameters()`, which faulty noise entry is reported first), so
// it is the document's rather than a hash's; equality ignores it, as two
// records with the same entries written in another order mean the same.
#pragma once

#include <algorithm>  // sort
#include <cstddef>
#include <functional>  // hash, equal_to
#include <initializer_list>
#include <stdexcept>  // out_of_range
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::spec_builder {

namespace detail {
/// Lets the index be searched with a string_view without a copy.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

/// Entries by name, in first-insertion order.
template <class V>
class NameMap {
public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = std::pair<const std::string, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    NameMap() = default;
    NameMap(const NameMap&) = default;
    NameMap(NameMap&&) noexcept = default;
    NameMap& operator=(NameMap&&) noexcept = default;
    // The entries' keys are const, so a copy is built aside and moved in.
    NameMap& operator=(const NameMap& other) {
        if (this != &other) *this = NameMap(other);
        return *this;
    }
    NameMap(std::initializer_list<value_type> items) {
        for (const value_type& item : items) insert_or_assign(item.first, item.second);
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    iterator find(std::string_view name) {
        const auto it = index_.find(name);
        return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    const_iterator find(std::string_view name) const {
        const auto it = index_.find(name);
        return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    bool contains(std::string_view name) const { return index_.find(name) != index_.end(); }
    std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }

    V& at(std::string_view name) {
        const auto it = find(name);
        if (it == end()) throw std::out_of_range("NameMap::at(): no such name");
        return it->second;
    }
    const V& at(std::string_view name) const {
        const auto it = find(name);
        if (it == end()) throw std::out_of_range("NameMap::at(): no such name");
        return it->second;
    }

    /// Sets the value of `name`: a new name goes last, a known one keeps its
    /// place and takes the new value.
    V& insert_or_assign(std::string name, V value) {
        if (const auto it = find(name); it != end()) {
            it->second = std::move(value);
            return it->second;
        }
        index_.emplace(name, entries_.size());
        entries_.emplace_back(std::move(name), std::move(value));
        return entries_.back().second;
    }

    /// The names in ascending byte order.
    std::vector<std::string> sorted_names() const {
        std::vector<std::string> names;
        names.reserve(entries_.size());
        for (const value_type& e : entries_) names.push_back(e.first);
        std::sort(names.begin(), names.end());
        return names;
    }

    /// Same names with equal values, whatever the order.
    friend bool operator==(const NameMap& a, const NameMap& b) {
        if (a.size() != b.size()) return false;
        for (const value_type& e : a.entries_) {
            const auto it = b.find(e.first);
            if (it == b.end() || !(it->second == e.second)) return false;
        }
        return true;
    }

private:
    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t, detail::NameHash, std::equal_to<>> index_;
};

}  // namespace korvel::spec_builder

#pragma once
// Read-only data that a worker's application shares with its handlers.
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace kvm {

/// Shared application data of one worker: reference-counted, read-only
/// handles that handlers ask for by type. Filled once during assembly and
/// never changed afterwards, so handlers may read it without locking.
class AppData {
public:
    template <class T>
    void add(std::shared_ptr<const T> item) {
        items_[std::type_index(typeid(T))] = std::move(item);
    }

    /// The item registered for T, or null when none was.
    template <class T>
    std::shared_ptr<const T> get() const {
        auto it = items_.find(std::type_index(typeid(T)));
        if (it == items_.end()) return nullptr;
        return std::static_pointer_cast<const T>(it->second);
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<const void>> items_;
};

}  // namespace kvm

#pragma once
#include <utility>

#include "plugins/vst3/Vst3Interfaces.h"

namespace qarn::vst3 {

// One counted reference to a module's object, seen through the interface `Vtbl`; released when the
// pointer goes. Only for threads other than the render thread (release may free).
template <class Vtbl> class Ptr {
public:
    Ptr() = default;
    // Takes over a reference the caller already holds (as GetPluginFactory and queryInterface give).
    static Ptr adopt(void* object) {
        Ptr ptr;
        ptr.object_ = static_cast<Interface<Vtbl>*>(object);
        return ptr;
    }
    Ptr(const Ptr& other) : object_(other.object_) {
        if (object_) unknown()->addRef(object_);
    }
    Ptr(Ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ptr& operator=(Ptr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~Ptr() { reset(); }

    void reset() {
        if (auto* object = std::exchange(object_, nullptr)) unknown(object)->release(object);
    }

    // The same object through another interface, or empty when it has none (or answers with null).
    template <class Other> Ptr<Other> query() const {
        if (!object_) return {};
        void* other = nullptr;
        if (unknown()->queryInterface(object_, InterfaceId<Other>::iid.data(), &other) != kResultOk || !other)
            return {};
        return Ptr<Other>::adopt(other);
    }

    Interface<Vtbl>* get() const { return object_; }
    const Vtbl& vtbl() const { return *object_->vtbl; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    // Every table starts with FUnknown's entries.
    static const FUnknownVtbl* unknown(Interface<Vtbl>* object) {
        return reinterpret_cast<const FUnknownVtbl*>(object->vtbl);
    }
    const FUnknownVtbl* unknown() const { return unknown(object_); }

    Interface<Vtbl>* object_ = nullptr;
};

}  // namespace qarn::vst3

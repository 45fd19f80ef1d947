#pragma once
// Small COM helpers of the Windows shell: a shared reference to a COM object, and a COM object
// that runs a function (the web view's completion and event handlers).

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "platform/win32.h"

namespace vlm_print_server::shell::win32 {

// One counted reference; copies add references.
template <class T>
class Com {
 public:
  Com() = default;
  // Takes a new reference to `p` (null is allowed).
  explicit Com(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  Com(const Com& other) : Com(other.p_) {}
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  T** out() {
    *this = Com();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A handler object whose Invoke runs `function`. Interface: one of the SDK's handler interfaces,
// `iid` its IID, Args the parameters of its Invoke. Made with one reference, which make() hands
// over.
template <class Interface, const IID& iid, class... Args>
class Callback final : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  static Com<Interface> make(Function function) {
    auto* made = new Callback(std::move(function));
    Com<Interface> ref(made);
    made->Release();
    return ref;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (...) {
      return E_FAIL;  // no exception crosses into the web view
    }
  }

 private:
  explicit Callback(Function function) : function_(std::move(function)) {}
  std::atomic<ULONG> refs_{1};
  Function function_;
};

// A text the web view allocated (CoTaskMemAlloc), as UTF-8; freed here.
std::string take_co_text(LPWSTR text);

}  // namespace vlm_print_server::shell::win32

// Small COM helpers for the WebView2 window: an owning interface pointer, event handlers made
// from lambdas, UTF-8 and UTF-16 conversion, and strings the webview hands over to be freed.
#pragma once
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvane::webview2 {

template <typename T>
class Com {
 public:
  Com() = default;
  explicit Com(T* adopted) : p_(adopted) {}
  Com(const Com& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Com() {
    if (p_) p_->Release();
  }
  // Takes a new reference to p.
  static Com share(T* p) {
    if (p) p->AddRef();
    return Com(p);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held first.
  T** put() {
    *this = Com();
    return &p_;
  }
  template <typename U>
  Com<U> as(REFIID iid) const {
    Com<U> out;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
    return out;
  }

 private:
  T* p_ = nullptr;
};

// A COM object for the event-handler interface I whose one method is Invoke(A...).
template <typename I, typename... A>
class Handler final : public I {
 public:
  Handler(REFIID iid, std::function<HRESULT(A...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  IID iid_;
  std::function<HRESULT(A...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// The handler as a new object with one reference, for the add_ and Create calls (which take
// their own) to be wrapped in Com right away.
template <typename I, typename... A>
Com<I> make_handler(REFIID iid, std::type_identity_t<std::function<HRESULT(A...)>> fn) {
  return Com<I>(new Handler<I, A...>(iid, std::move(fn)));
}

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);

// A string the webview allocated (CoTaskMemAlloc); freed here.
class TaskString {
 public:
  TaskString() = default;
  TaskString(const TaskString&) = delete;
  TaskString& operator=(const TaskString&) = delete;
  ~TaskString() { CoTaskMemFree(p_); }
  LPWSTR* put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }
  std::string utf8() const { return p_ ? narrow(p_) : std::string(); }

 private:
  LPWSTR p_ = nullptr;
};

}  // namespace tolvane::webview2

// Proxy classes: Python classes that implement Java interfaces (dynamic proxies) or stand behind
// generated Java classes. ProxyClass holds what both kinds share; each kind is a metaclass that
// derives from it and adds `proxy_func`, `get_klass` and whatever else it needs.
//
// Conventions as in model.h: new references or null with the exception set; interpreter lock
// held throughout.
#pragma once
#include <span>

#include "../core/pyref.h"

namespace vdp {

// The metaclass ProxyClass (borrowed; null before the proxy component's body has run).
extern PyObject* ProxyClass_type;

// Makes a proxy metaclass: `name` with the single base `base` and the class dict `dict` (which
// gains __module__ and __qualname__). Returns the new class.
PyObject* make_proxy_metaclass(const char* name, PyObject* base, PyObject* dict);

// Stores fn in dict under its own __name__, wrapped as a classmethod.
bool add_classmethod(PyObject* dict, PyObject* fn);

// A new proxy base: metaclass(PROXY_BASE_NAME, (), cls_dict).
PyObject* make_proxy_base(PyObject* metaclass, PyObject* cls_dict);

// Installs find_member(cls, name) for each name with type.__setattr__ (what add_members does).
bool install_own_members(PyObject* cls, std::span<const char* const> names);

// Module bodies, in this order: the shared part (the registration of PyProxy, PROXY_BASE_NAME,
// ProxyClass, the registrations of Proxy and PyInvocationHandler), then the dynamic kind.
bool proxy_body();
bool dynamic_proxy_body();

}  // namespace vdp

// Static proxies: static_proxy, StaticProxyClass, StaticProxy_init and the declaration
// decorators. The body runs after the dynamic proxies' (it derives from their ProxyClass).
#pragma once

namespace vdp {

bool static_proxy_body();

}  // namespace vdp

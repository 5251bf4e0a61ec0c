"""Static proxy classes that only the run-time tests use."""
from java.lang import Exception as JException, Object
from java.util.concurrent import Callable
from java.vardelpy import Override, static_proxy


class Failing(static_proxy(None, Callable, package="com.vardel.proxies")):
    @Override(Object, [], throws=[JException])
    def call(self):
        raise ValueError("bad", 42)

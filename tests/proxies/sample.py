"""Static proxy classes, declared in each form the generator reads."""
import java
from java import jboolean, jchar, jint, jlong, jvoid
from java import vardelpy
from java.io import IOException, Writer
from java.lang import Exception as JException, InterruptedException, Object, Runnable
from java.lang import String as JString, Thread
from java.util.concurrent import Callable
from java.vardelpy import Override, constructor, jarray, method, static_proxy


class Task(static_proxy(None, Runnable)):
    """Runs from any Java thread; counts its runs."""

    def __init__(self):
        super().__init__()
        self.runs = 0

    @Override(jvoid, [])
    def run(self):
        self.runs += 1


class Sink(static_proxy(Writer, package="com.vardel.proxies", modifiers="public final")):
    """A Writer that collects the text that Writer's own methods pass to write()."""

    def __init__(self):
        super().__init__()
        self.text = ""

    @Override(jvoid, [jarray(jchar), jint, jint], throws=[IOException])
    def write(self, buf, off, length):
        self.text += "".join(buf[i] for i in range(off, off + length))

    @Override(jvoid, [])
    def flush(self):
        pass

    @vardelpy.Override(jvoid, (), throws=(IOException,))
    def close(self):
        pass


class Account(static_proxy(extends=Object, package="com.vardel.proxies"), object):
    """Overloaded constructors, arrays and primitives."""

    @constructor([])
    @constructor([JString, jlong], throws=[IOException])
    @vardelpy.constructor(arg_types=[jarray(jarray(java.jint))], modifiers="protected")
    def __init__(self, *args):
        super().__init__()
        self.args = args

    @method(jboolean, [jarray(JString)], modifiers="public synchronized")
    @method(jboolean, [jarray(Object), java.jdouble])
    def check(self, *args):
        return bool(args)

    @method(return_type=jarray(jint), arg_types=[])
    def digits(self):
        return [1, 2, 3]

    @method(Thread.UncaughtExceptionHandler, [jchar], throws=[IOException, InterruptedException])
    def handler(self, c):
        return None

    def helper(self):
        """Python only: no Java member."""


class Both(static_proxy(None, Runnable, Callable, modifiers="")):
    @Override(jvoid, [])
    def run(self):
        pass

    @Override(Object, [], throws=[JException])
    def call(self):
        return self

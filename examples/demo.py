"""Starts a Java virtual machine inside this Python process and uses it."""
import java.vardelpy as vp
from java import config

vp.vardelpy_init()
print("JVM handed over:", config.vm_running)

"""Quickstart: the engine's version."""
import quorvel._quorvel as q

print(f"quorvel engine {q.version()}")

"""The type stub the package ships (_quorvel.pyi) against the module it
describes: the same names, the same members of every class and the same
parameters of every callable as the module's own text signatures, in both
directions, so neither can change without the other."""
import ast
import builtins
import functools
import inspect
import os
import sys

import pytest

import quorvel._quorvel as m

if sys.version_info < (3, 10):
    pytest.skip("interpreters before 3.10 drop the text signatures of heap-type constructors",
                allow_module_level=True)

PACKAGE_DIR = os.path.dirname(os.path.abspath(m.__file__))
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python", "quorvel")


@functools.lru_cache(maxsize=None)
def shipped_stub():
    with open(os.path.join(PACKAGE_DIR, "_quorvel.pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def stub_scope(body, module=False):
    """Public names of a module or class body: name -> (kind, node). Kinds are
    "function", "class", "attribute", "property", "static", "method"; private
    helpers (type aliases, a leading underscore) are left out, dunders kept."""
    out = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            kind = "function" if module else "property" if "property" in decorators \
                else "static" if "staticmethod" in decorators else "method"
            out[node.name] = (kind, node)
        elif isinstance(node, ast.ClassDef):
            out[node.name] = ("class", node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[node.target.id] = ("attribute", node)
    return {n: v for n, v in out.items() if not n.startswith("_") or n.startswith("__")}


def module_scope():
    return stub_scope(shipped_stub().body, module=True)


def runtime_members(cls):
    """Public members of a class as the stub names them: name -> kind."""
    out = {}
    for name, raw in vars(cls).items():
        if name == "__repr__":
            out[name] = "method"  # a repr of its own, not object's
        elif name.startswith("__"):
            continue
        elif isinstance(raw, staticmethod):
            out[name] = "static"
        elif type(raw).__name__ == "getset_descriptor":
            out[name] = "property"
        else:
            out[name] = "method" if callable(raw) else "attribute"
    if getattr(cls, "__text_signature__", None) is not None:
        out["__new__"] = "method"  # the constructor is the type's tp_new
    return out


def signature_params(fn):
    """(name, kind, default) of each parameter of a parsed `def`, the default
    as its literal value's type and repr (so 1e-3 and 0.001 agree, 30 and 30.0
    do not)."""
    a = fn.args
    positional = [(x, inspect.Parameter.POSITIONAL_ONLY) for x in a.posonlyargs] + \
                 [(x, inspect.Parameter.POSITIONAL_OR_KEYWORD) for x in a.args]
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    params = [(x, kind, d) for (x, kind), d in zip(positional, defaults)]
    if a.vararg:
        params.append((a.vararg, inspect.Parameter.VAR_POSITIONAL, None))
    params += [(x, inspect.Parameter.KEYWORD_ONLY, d) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        params.append((a.kwarg, inspect.Parameter.VAR_KEYWORD, None))
    return [(x.arg, kind, None if d is None else "%s:%r" % (type(v).__name__, v))
            for x, kind, d in params for v in [None if d is None else ast.literal_eval(d)]]


def text_params(text_signature, method):
    """The parameters of a text signature such as "($self, q, frame=None)",
    read the way inspect.signature reads it: a parameter named after a Python
    keyword is a SyntaxError, as it is there."""
    assert text_signature.startswith("($self" if method else "(") and "$" not in text_signature[2:], text_signature
    text = text_signature.replace("$self, ", "").replace("$self", "") if method else text_signature
    return signature_params(ast.parse("def f%s: pass" % text).body[0])


def stub_params(fn, method):
    params = signature_params(fn)
    if method:
        assert params and params[0][0] == ("cls" if fn.name == "__new__" else "self"), ast.dump(fn.args)
        params = params[1:]
    return params


def callables():
    """(id, text signature, is a method) for every function, method, static
    method and constructor of the module."""
    out = []
    for name, obj in vars(m).items():
        if name.startswith("__"):
            continue
        if not isinstance(obj, type):
            out.append((name, obj.__text_signature__, False))
            continue
        for attr, kind in runtime_members(obj).items():
            if kind == "property" or attr == "__repr__":
                continue
            if attr == "__new__":  # the class's own signature, without the stub's cls
                out.append(("%s.__new__" % name, "($self, " + obj.__text_signature__[1:], True))
            else:
                out.append(("%s.%s" % (name, attr), getattr(obj, attr).__text_signature__, kind == "method"))
    return out


def stub_def(ident):
    scope = module_scope()
    for part in ident.split("."):
        kind, node = scope.get(part, (None, None))
        if node is None:
            return None
        scope = stub_scope(node.body) if kind == "class" else {}
    return node


def test_package_ships_the_marker_and_the_stub_it_was_built_from():
    for name in ("py.typed", "_quorvel.pyi"):
        shipped = os.path.join(PACKAGE_DIR, name)
        assert os.path.isfile(shipped), "%s is not installed beside %s" % (name, m.__file__)
        with open(shipped, "rb") as a, open(os.path.join(SOURCE_DIR, name), "rb") as b:
            assert a.read() == b.read(), "the installed %s is stale; rebuild the package" % name


def test_module_level_names_match():
    runtime = {n: "class" if isinstance(v, type) else "function" if callable(v) else "attribute"
               for n, v in vars(m).items() if not n.startswith("__") or n == "__version__"}
    stub = {n: kind for n, (kind, _) in module_scope().items()}
    assert stub == runtime


@pytest.mark.parametrize("name", [n for n, v in vars(m).items() if isinstance(v, type)])
def test_class_members_match(name):
    cls = getattr(m, name)
    kind, node = module_scope().get(name, (None, None))
    assert kind == "class", "%s is missing from the stub" % name
    stub = {n: k for n, (k, _) in stub_scope(node.body).items()}
    assert stub == runtime_members(cls)
    # Every class is final; the stub says so, and a class without a
    # constructor (made only by a factory) gets no __new__ there.
    assert [d.id for d in node.decorator_list if isinstance(d, ast.Name)] == ["final"]
    assert node.bases == [] and node.keywords == []


@pytest.mark.parametrize("ident,text,method", [pytest.param(*c, id=c[0]) for c in callables()])
def test_parameters_match_text_signature(ident, text, method):
    stub = stub_def(ident)
    assert stub is not None, "%s is missing from the stub" % ident
    assert text is not None, "%s has no text signature" % ident
    assert stub_params(stub, method) == text_params(text, method)


def annotation_names(node):
    return {n.id for n in ast.walk(node) if isinstance(n, ast.Name)}


def test_every_parameter_and_result_is_annotated_with_known_names():
    known = set(dir(builtins))
    for node in shipped_stub().body:
        if isinstance(node, ast.ImportFrom):
            known |= {a.asname or a.name for a in node.names}
        elif isinstance(node, ast.Import):
            known |= {(a.asname or a.name).split(".")[0] for a in node.names}
        elif isinstance(node, ast.ClassDef):
            known.add(node.name)
        elif isinstance(node, (ast.Assign, ast.AnnAssign)):
            known |= {t.id for t in (node.targets if isinstance(node, ast.Assign) else [node.target])
                      if isinstance(t, ast.Name)}
    unknown = set()
    for node in ast.walk(shipped_stub()):
        if isinstance(node, ast.FunctionDef):
            a = node.args
            params = a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]
            missing = [p.arg for p in params if p.annotation is None and p.arg not in ("self", "cls")]
            assert not missing and node.returns is not None, (node.name, missing)
            for ann in [p.annotation for p in params if p.annotation is not None] + [node.returns]:
                unknown |= annotation_names(ann) - known
        elif isinstance(node, (ast.Assign, ast.AnnAssign)) and node.value is not None:
            unknown |= annotation_names(node.value) - known
    assert not unknown


def test_comparison_sees_every_kind_of_drift():
    stub = ast.parse("def f(self, robot: R, out: str, fps: int = 30, *, key: str, lambda_: float = 1e-9) -> None: ...")
    expected = stub_params(stub.body[0], method=True)

    def same(text):
        try:
            return text_params(text, method=True) == expected
        except SyntaxError:
            return False

    cases = [
        ("($self, robot, out, fps=30, *, key, lambda_=1e-9)", True),
        ("($self, robot, out, fps=30, *, key, lambda_=0.000000001)", True),  # one value, two spellings
        ("($self, robot, out, fps=30, *, key, lambda=1e-9)", False),  # a keyword: inspect cannot read it
        ("($self, robot, output, fps=30, *, key, lambda_=1e-9)", False),  # renamed
        ("($self, robot, out, fps=31, *, key, lambda_=1e-9)", False),  # other default
        ("($self, robot, out, fps=30.0, *, key, lambda_=1e-9)", False),  # same value, other type
        ("($self, robot, out, fps=None, *, key, lambda_=1e-9)", False),
        ("($self, robot, out, fps=30, key=None, *, lambda_=1e-9)", False),  # no longer keyword-only
        ("($self, robot, out, fps=30, *, key, lambda_=1e-9, extra=None)", False),  # one more
        ("($self, out, robot, fps=30, *, key, lambda_=1e-9)", False),  # reordered
        ("($self, robot, out, /, fps=30, *, key, lambda_=1e-9)", False),  # positional-only
    ]
    assert [(text, same(text)) for text, _ in cases] == cases


def runtime_callable(ident):
    owner, _, attr = ident.partition(".")
    obj = getattr(m, owner)
    return obj if attr in ("", "__new__") else getattr(obj, attr)


def inspected_params(sig, strip_self):
    params = list(sig.parameters.values())
    if strip_self:
        assert params[0].name == "self", sig
        params = params[1:]
    return [(p.name, p.kind, None if p.default is p.empty else "%s:%r" % (type(p.default).__name__, p.default))
            for p in params]


def test_inspect_reads_every_signature():
    """help() and editors show what inspect.signature reads, for every function,
    method, static method and constructor: the text signature's parameters."""
    for ident, text, method in callables():
        obj = runtime_callable(ident)
        try:
            sig = inspect.signature(obj)
        except ValueError as exc:
            pytest.fail("inspect cannot read the signature of %s %r: %s" % (ident, text, exc))
        # A constructor's signature is read from the class, without self.
        assert inspected_params(sig, method and not ident.endswith(".__new__")) == text_params(text, method), ident
    # A class without a constructor cannot be called at all; inspect refuses
    # it as it refuses any type that cannot be instantiated.
    for name, cls in vars(m).items():
        if isinstance(cls, type) and cls.__text_signature__ is None:
            with pytest.raises(TypeError):
                cls()

import threading

import pytest

import kiv_api_client_common._kiv_api_client_common as ext

C = ext.configuration
SECRET_CLASSES = [C.ClientSecret, C.SecretAccessToken, C.SecretRefreshToken]
SUB = "kiv_api_client_common._kiv_api_client_common.configuration"


def make_instances():
    """One instance of each value class, with a second equal one made separately."""
    return [
        lambda: C.ClientSecret("abc"),
        lambda: C.SecretAccessToken("abc"),
        lambda: C.SecretRefreshToken("abc"),
        lambda: C.ClientCredentials("id", "secret"),
        lambda: C.AuthServer("id", "https://issuer", {"openid"}),
    ]


# -- type objects and documentation -------------------------------------------------------------

DOCS = [
    (C.ClientSecret, "(value)", "https://oauth.net/2/grant-types/client-credentials/"),
    (C.SecretAccessToken, "(value)", "`Bearer` token for requests to the KIV API"),
    (C.SecretRefreshToken, "(value)", "to obtain a new `SecretAccessToken`"),
    (C.ClientCredentials, "(client_id, client_secret)",
     "A pair of Client ID and Client Secret, used to request an OAuth Client Credentials Grant"),
    (C.AuthServer, "(client_id, issuer, scopes=None)", "OAuth 2.0 authorization server."),
]


@pytest.mark.parametrize("cls,signature,text", DOCS)
def test_class_doc_and_signature(cls, signature, text):
    assert cls.__text_signature__ == signature
    assert text in cls.__doc__
    assert "--" not in cls.__doc__
    assert type(cls).__name__ == "type"
    assert cls.__module__ == SUB


MEMBER_DOCS = [
    (C.ClientSecret.secret, "Get the inner secret contents, which removes the protection "
     "against accidentally exposing the value."),
    (C.SecretAccessToken.is_empty, "Check if the secret is an empty value"),
    (C.ClientCredentials.client_id, "The client ID"),
    (C.ClientCredentials.client_secret, "The client secret."),
    (C.AuthServer.client_id, "OAuth 2.0 client id."),
]


@pytest.mark.parametrize("member,doc", MEMBER_DOCS)
def test_member_docs(member, doc):
    assert member.__doc__ == doc


def test_auth_server_member_docs():
    assert C.AuthServer.issuer.__doc__.startswith(
        "OAuth 2.0 issuer URL.\n\nThis is the base URL of the identity provider. ")
    assert C.AuthServer.scopes.__doc__.startswith(
        "OAuth 2.0 scopes to request during authorization requests.")
    assert C.AuthServer.default.__text_signature__ == "()"


# -- secret wrappers ----------------------------------------------------------------------------

@pytest.mark.parametrize("cls", SECRET_CLASSES)
@pytest.mark.parametrize("text,length,empty", [
    ("", 0, True),
    (" ", 1, False),
    ("abc", 3, False),
    ("\u00e9", 2, False),
    ("\u00e9\u00e9\u00e9", 6, False),
    ("a\0b", 3, False),
])
def test_secret_wrapper(cls, text, length, empty):
    s = cls(text)
    assert s.secret == text
    assert s.is_empty is empty
    assert repr(s) == str(s) == f"{cls.__name__}(<REDACTED len: {length}>)"
    assert cls(value=text) == s


def test_secret_text_never_in_repr():
    assert "hunter2" not in repr(C.ClientCredentials("id", "hunter2"))
    assert "hunter2" not in repr(C.ClientCredentials("id", "hunter2").client_secret)


def test_str_subclass_accepted():
    class Text(str):
        pass

    assert C.ClientSecret(Text("x")).secret == "x"


# -- argument conversion -----------------------------------------------------------------------

# constructor, arguments, exception, message, note
BAD_ARGUMENTS = [
    (C.ClientSecret, (None,), TypeError, "'None' is not an instance of 'str'", "value"),
    (C.SecretAccessToken, (b"x",), TypeError, "'bytes' object is not an instance of 'str'",
     "value"),
    (C.SecretRefreshToken, (1,), TypeError, "'int' object is not an instance of 'str'", "value"),
    (C.ClientCredentials, (1, "s"), TypeError, "'int' object is not an instance of 'str'",
     "client_id"),
    (C.ClientCredentials, ("id", C.ClientSecret("s")), TypeError,
     "'ClientSecret' object is not an instance of 'str'", "client_secret"),
    (C.AuthServer, ("id", None), TypeError, "'None' is not an instance of 'str'", "issuer"),
    (C.AuthServer, ("id", "iss", ["openid"]), TypeError,
     "'list' object is not an instance of 'set'", "scopes"),
    (C.AuthServer, ("id", "iss", ("openid",)), TypeError,
     "'tuple' object is not an instance of 'set'", "scopes"),
    (C.AuthServer, ("id", "iss", "openid"), TypeError,
     "'str' object is not an instance of 'set'", "scopes"),
    (C.AuthServer, ("id", "iss", {"openid": 1}), TypeError,
     "'dict' object is not an instance of 'set'", "scopes"),
    (C.AuthServer, ("id", "iss", {"openid", 1}), TypeError,
     "'int' object is not an instance of 'str'", "scopes"),
    (C.AuthServer, ("id", "iss", {None}), TypeError, "'None' is not an instance of 'str'",
     "scopes"),
    (C.AuthServer, ("id", "\ud800"), UnicodeEncodeError, None, "issuer"),
]


@pytest.mark.parametrize("cls,args,exc,message,note", BAD_ARGUMENTS)
def test_bad_argument(cls, args, exc, message, note):
    with pytest.raises(exc) as info:
        cls(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_first_bad_argument_is_raised():
    with pytest.raises(TypeError) as info:
        C.AuthServer(1, 2, [3])
    assert info.value.__notes__ == ["while processing 'client_id'"]


def test_nested_class_type_name_is_qualified():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as info:
        C.ClientSecret(Outer.Inner())
    assert str(info.value) == (
        "'test_nested_class_type_name_is_qualified.<locals>.Outer.Inner' object is not an "
        "instance of 'str'")


@pytest.mark.parametrize("call", [
    lambda: C.ClientSecret(),
    lambda: C.ClientSecret("a", "b"),
    lambda: C.ClientSecret("a", value="b"),
    lambda: C.ClientSecret(secret="a"),
    lambda: C.AuthServer("id"),
    lambda: C.AuthServer("id", "iss", None, None),
    lambda: C.ClientCredentials(client_id="id"),
])
def test_argument_parser_errors(call):
    with pytest.raises(TypeError, match=r"\.__new__\(\)"):
        call()


def test_keyword_arguments():
    a = C.AuthServer(scopes={"x"}, issuer="iss", client_id="id")
    assert (a.client_id, a.issuer, a.scopes) == ("id", "iss", {"x"})
    c = C.ClientCredentials(client_secret="s", client_id="id")
    assert (c.client_id, c.client_secret) == ("id", C.ClientSecret("s"))


# -- AuthServer --------------------------------------------------------------------------------

@pytest.mark.parametrize("scopes,stored,shown", [
    (None, None, "None"),
    (set(), set(), "Some({})"),
    (frozenset({"openid"}), {"openid"}, 'Some({"openid"})'),
    ({"profile", "email", "openid"}, {"email", "openid", "profile"},
     'Some({"email", "openid", "profile"})'),
    ({"b", "B", "\u00e9", "a"}, {"B", "a", "b", "\u00e9"}, 'Some({"B", "a", "b", "\u00e9"})'),
])
def test_auth_server_scopes(scopes, stored, shown):
    a = C.AuthServer("id", " https://iss/ ", scopes)
    assert a.scopes == stored
    assert type(a.scopes) is (set if stored is not None else type(None))
    assert a.issuer == " https://iss/ "
    assert repr(a) == f'AuthServer {{ client_id: "id", issuer: " https://iss/ ", scopes: {shown} }}'


def test_auth_server_repr_escapes():
    a = C.AuthServer('a"b\\c\n', "iss")
    assert repr(a) == 'AuthServer { client_id: "a\\"b\\\\c\\n", issuer: "iss", scopes: None }'


def test_set_subclass_accepted():
    class Scopes(frozenset):
        pass

    assert C.AuthServer("id", "iss", Scopes({"x"})).scopes == {"x"}


def test_properties_return_new_objects():
    a = C.AuthServer("id", "iss", {"openid"})
    first = a.scopes
    first.add("admin")
    assert a.scopes == {"openid"}
    assert a.scopes is not a.scopes
    creds = C.ClientCredentials("id", "s")
    assert creds.client_secret is not creds.client_secret
    assert creds.client_secret == creds.client_secret


def test_constructor_copies_its_scopes():
    scopes = {"openid"}
    a = C.AuthServer("id", "iss", scopes)
    scopes.add("admin")
    assert a.scopes == {"openid"}


@pytest.mark.parametrize("prop,value,expected", [
    ("client_id", "new", "new"),
    ("issuer", "https://other", "https://other"),
    ("scopes", {"b", "a"}, {"a", "b"}),
    ("scopes", frozenset(), set()),
    ("scopes", None, None),
])
def test_auth_server_setters(prop, value, expected):
    a = C.AuthServer("id", "iss", {"x"})
    setattr(a, prop, value)
    assert getattr(a, prop) == expected


@pytest.mark.parametrize("prop,value,message", [
    ("client_id", None, "'None' is not an instance of 'str'"),
    ("issuer", 1, "'int' object is not an instance of 'str'"),
    ("scopes", ["a"], "'list' object is not an instance of 'set'"),
    ("scopes", {"a", 2}, "'int' object is not an instance of 'str'"),
])
def test_auth_server_bad_setter_leaves_value(prop, value, message):
    a = C.AuthServer("id", "iss", {"x"})
    before = getattr(a, prop)
    with pytest.raises(TypeError) as info:
        setattr(a, prop, value)
    assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{prop}'"]
    assert getattr(a, prop) == before


@pytest.mark.parametrize("obj,prop", [
    (C.AuthServer("id", "iss"), "issuer"),
    (C.AuthServer("id", "iss"), "scopes"),
    (C.ClientCredentials("id", "s"), "client_id"),
    (C.ClientSecret("s"), "secret"),
])
def test_delete_property_raises(obj, prop):
    with pytest.raises(AttributeError):
        delattr(obj, prop)


@pytest.mark.parametrize("obj,prop", [
    (C.ClientCredentials("id", "s"), "client_id"),
    (C.ClientCredentials("id", "s"), "client_secret"),
    (C.ClientSecret("s"), "secret"),
    (C.SecretAccessToken("s"), "is_empty"),
])
def test_read_only_property(obj, prop):
    with pytest.raises(AttributeError):
        setattr(obj, prop, "x")


def test_no_instance_attributes():
    with pytest.raises(AttributeError):
        C.ClientSecret("s").extra = 1


def test_auth_server_default():
    a, b = C.AuthServer.default(), C.AuthServer("x", "y").default()
    assert a == b and a is not b
    assert a.scopes is None
    assert a.client_id and a.issuer.startswith("https://")
    a.client_id = "changed"
    assert C.AuthServer.default() == b


# -- equality and hashing ------------------------------------------------------------------------

# left, right, equal
EQUALITY = [
    (C.ClientSecret("a"), C.ClientSecret("a"), True),
    (C.ClientSecret("a"), C.ClientSecret("b"), False),
    (C.ClientSecret(""), C.ClientSecret(""), True),
    (C.ClientSecret("a"), C.SecretAccessToken("a"), False),
    (C.ClientSecret("a"), "a", False),
    (C.SecretRefreshToken("a"), C.SecretRefreshToken("a"), True),
    (C.ClientCredentials("id", "s"), C.ClientCredentials("id", "s"), True),
    (C.ClientCredentials("id", "s"), C.ClientCredentials("id", "t"), False),
    (C.ClientCredentials("id", "s"), C.ClientCredentials("other", "s"), False),
    (C.AuthServer("id", "iss"), C.AuthServer("id", "iss"), True),
    (C.AuthServer("id", "iss"), C.AuthServer("id", "iss", set()), False),
    (C.AuthServer("id", "iss", {"a"}), C.AuthServer("id", "iss", frozenset({"a"})), True),
    (C.AuthServer("id", "iss", {"a"}), C.AuthServer("id", "iss", {"b"}), False),
    (C.AuthServer("id", "iss"), C.AuthServer("id", "other"), False),
    (C.AuthServer("id", "iss"), C.AuthServer("ID", "iss"), False),
]


@pytest.mark.parametrize("left,right,equal", EQUALITY)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (right == left) is equal


@pytest.mark.parametrize("make", make_instances())
def test_ordering_and_hash_raise(make):
    a, b = make(), make()
    for op in (lambda: a < b, lambda: a <= b, lambda: a > b, lambda: a >= b):
        with pytest.raises(TypeError):
            op()
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    assert type(a).__hash__ is None


# -- borrow counter ------------------------------------------------------------------------------

def test_reads_while_written_raise(hooks):
    a = C.AuthServer("id", "iss")
    reads = [lambda: a.client_id, lambda: a.issuer, lambda: a.scopes, lambda: repr(a),
             lambda: a == a, lambda: C.AuthServer("id", "iss") == a]
    for read in reads:
        def attempt():
            with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
                read()
            return True

        assert hooks.call_while_write_borrowed(a, attempt) is True
    assert a.client_id == "id"


def test_comparing_with_a_written_instance_is_not_implemented(hooks):
    a, b = C.AuthServer("id", "iss"), C.AuthServer("id", "iss")
    assert hooks.call_while_write_borrowed(b, lambda: a.__eq__(b)) is NotImplemented
    # The reflected comparison then meets the written instance itself.
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        hooks.call_while_write_borrowed(b, lambda: a == b)
    assert a == b


def test_writes_while_borrowed_raise(hooks):
    a = C.AuthServer("id", "iss")
    for call_while_borrowed, write in ((hooks.call_while_write_borrowed, True),
                                       (hooks.call_while_read_borrowed, False)):
        def attempt():
            with pytest.raises(RuntimeError, match="^Already borrowed$"):
                a.issuer = "other"
            return a.issuer if not write else None

        result = call_while_borrowed(a, attempt)
        assert result == (None if write else "iss")
    a.issuer = "other"
    assert a.issuer == "other"


def test_concurrent_setters_and_readers_stay_consistent():
    a = C.AuthServer("id", "iss", {"x"})
    errors = []

    def work(i):
        try:
            for k in range(2000):
                a.scopes = {f"s{i}-{k}"}
                assert len(a.scopes) == 1
                repr(a)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []

"""Eight processes refresh with one secrets file at the same moment."""
import hashlib
import time
import tomllib

from harness import PAYLOAD, result_line, unchanged_lines

PROCESSES = 8

# Loads, then waits for the common start time, then asks for a token; prints the outcome.
REFRESH_AT = """
    import hashlib, json, time
    from kiv_api_client_common._kiv_api_client_common import configuration as kiv
    config = kiv.ClientConfiguration.load_default()
    time.sleep(max(0.0, {start} - time.time()))
    try:
        token = config.get_bearer_access_token()
        print(json.dumps({{"sha": hashlib.sha256(token.secret.encode()).hexdigest()}}))
    except kiv.TokenError as error:
        print(json.dumps({{"error": str(error)}}))
"""


def test_eight_processes_refresh_one_file(files, provider, refresh_token):
    files.write(payload=PAYLOAD.format(refresh=refresh_token()["refresh_token"]))
    original = files.secrets.read_text()
    seen = len(provider.requests())

    start = time.time() + 2.0
    running = [files.start(REFRESH_AT.format(start=start)) for _ in range(PROCESSES)]
    codes = [r.finish(timeout=60) for r in running]
    outcomes = [result_line(r.out) for r in running]
    assert codes == [0] * PROCESSES, [r.err for r in running]

    winners = [o["sha"] for o in outcomes if "sha" in o]
    losers = [o["error"] for o in outcomes if "error" in o]
    statuses = [r["status"] for r in provider.requests()[seen:] if r["path"] == "/token"]
    print(f"\n{len(winners)} refreshed, {len(losers)} refused; token endpoint statuses "
          f"{sorted(statuses)}; refusals: {sorted(set(losers))}")
    assert len(statuses) == PROCESSES
    assert winners, losers

    # Whole file, never torn: one winner's tokens, everything else as it was, nothing left over.
    written = files.secrets.read_text()
    stored = tomllib.loads(written)["credentials"]["user"]["token_payload"]
    assert hashlib.sha256(stored["access_token"].encode()).hexdigest() in winners
    assert unchanged_lines(written) == unchanged_lines(original)
    assert files.stray_files() == []

    if losers:
        # A loser presented the refresh token that a winner had already used: the provider
        # revoked the whole grant, so the stored refresh token is refused too.
        files.secrets.write_text(written.replace(stored["access_token"], "stale"))
        out = files.run(REFRESH_AT.format(start=0))
        assert out.returncode == 0, out.stderr
        assert "400 Bad Request" in result_line(out.stdout)["error"]

#!/usr/bin/python3
"""A squid NTLM helper that checks NTLMv2 answers for one known account.

    squid_ntlm_helper.py USER PASSWORD DOMAIN

Squid's stateful helper protocol, one line each way:
  "YR <negotiate>"     -> "TT <challenge>"  (a fresh server challenge with
                                             target name and target info)
  "KK <authenticate>"  -> "AF <user>"       when the NTLMv2 proof holds for
                                             the challenge sent last
                       -> "NA <reason>"     otherwise
Squid keeps one helper for a connection while its exchange runs, so the
last challenge this helper sent is the one the answer must fit.
"""

import base64
import binascii
import hmac
import os
import struct
import sys
import time

from impacket import ntlm

# 100 ns steps from 1601-01-01 to 1970-01-01.
EPOCH_DELTA = 116444736000000000
CHALLENGE_HEAD = 48


def log(text):
    sys.stderr.write("ntlm helper: %s\n" % text)
    sys.stderr.flush()


def b64(text):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None


def message_type(msg):
    if msg is None or len(msg) < 12 or msg[:8] != b"NTLMSSP\x00":
        return None
    return struct.unpack("<I", msg[8:12])[0]


class Account:
    def __init__(self, user, password, domain):
        self.user = user
        self.password = password
        self.domain = domain
        self.server_challenge = None
        self.target_info = None

    def challenge(self):
        self.server_challenge = os.urandom(8)
        target = self.domain.encode("utf-16le")
        av = ntlm.AV_PAIRS()
        av[ntlm.NTLMSSP_AV_HOSTNAME] = "SQUIDTEST".encode("utf-16le")
        av[ntlm.NTLMSSP_AV_DOMAINNAME] = target
        av[ntlm.NTLMSSP_AV_TIME] = struct.pack(
            "<Q", int(time.time() * 10000000) + EPOCH_DELTA)
        self.target_info = av.getData()

        msg = ntlm.NTLMAuthChallenge()
        msg["flags"] = (ntlm.NTLMSSP_NEGOTIATE_UNICODE | ntlm.NTLMSSP_REQUEST_TARGET |
                        ntlm.NTLMSSP_NEGOTIATE_NTLM | ntlm.NTLMSSP_TARGET_TYPE_DOMAIN |
                        ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO)
        msg["challenge"] = self.server_challenge
        msg["Version"] = b""  # no version field: the flags do not ask for it
        msg["domain_name"] = target
        msg["domain_offset"] = CHALLENGE_HEAD
        msg["TargetInfoFields"] = self.target_info
        msg["TargetInfoFields_offset"] = CHALLENGE_HEAD + len(target)
        return msg.getData()

    def carries_target_info(self, info):
        """Every pair sent comes back (a client may add pairs of its own)."""
        try:
            sent = ntlm.AV_PAIRS(self.target_info)
            back = ntlm.AV_PAIRS(info)
        except (struct.error, IndexError):
            return False
        return all(back[k] == sent[k] for k in sent.fields if k != ntlm.NTLMSSP_AV_EOL)

    def check(self, raw):
        """The user name when the answer proves the password, else a reason."""
        server_challenge, self.server_challenge = self.server_challenge, None
        if server_challenge is None:
            return None, "no challenge outstanding"
        try:
            msg = ntlm.NTLMAuthChallengeResponse()
            msg.fromString(raw)
        except Exception:
            return None, "unreadable authenticate message"
        enc = "utf-16le" if msg["flags"] & ntlm.NTLMSSP_NEGOTIATE_UNICODE else "latin-1"
        try:
            user = msg["user_name"].decode(enc)
            domain = msg["domain_name"].decode(enc)
        except UnicodeDecodeError:
            return None, "undecodable names"
        nt = msg["ntlm"]
        if len(nt) <= 24:
            return None, "no NTLMv2 response"
        proof, blob = nt[:16], nt[16:]
        if blob[:2] != b"\x01\x01" or not self.carries_target_info(blob[28:]):
            return None, "NTLMv2 blob does not carry the target info sent"
        if user.upper() != self.user.upper():
            return None, "unknown user"
        key = ntlm.NTOWFv2(user, self.password, domain)
        if not hmac.compare_digest(ntlm.hmac_md5(key, server_challenge + blob), proof):
            return None, "wrong proof"
        return user, None


def main():
    if len(sys.argv) != 4:
        log("usage: squid_ntlm_helper.py USER PASSWORD DOMAIN")
        return 2
    account = Account(sys.argv[1], sys.argv[2], sys.argv[3])
    for line in sys.stdin:
        words = line.split()
        code = words[0] if words else ""
        msg = b64(words[1]) if len(words) > 1 else None
        if code == "YR" and message_type(msg) == 1:
            reply = "TT " + base64.b64encode(account.challenge()).decode("ascii")
        elif code == "KK" and message_type(msg) == 3:
            user, reason = account.check(msg)
            if user is not None:
                log("accepted %s" % user)
                reply = "AF " + user
            else:
                log("refused: %s" % reason)
                reply = "NA " + reason
        elif code == "KK" and message_type(msg) == 1:
            # A client that starts over on a connection squid still holds.
            reply = "TT " + base64.b64encode(account.challenge()).decode("ascii")
        else:
            log("unexpected request %r" % code)
            reply = "BH unexpected request"
        sys.stdout.write(reply + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())

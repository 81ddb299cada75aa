#!/usr/bin/python3
"""An independent Noise_XX_25519_ChaChaPoly_SHA256 peer for the interop test.

Usage: noise_peer.py initiator|responder PROLOGUE_HEX
Speaks hex lines over stdin/stdout. Handshake payloads it sends are b"peer-N" (N = message
number, 1..3); the ones it receives must be b"ours-N". After the handshake it prints
"hash <hex>", then answers every ciphertext line with the encryption of b"echo:" + plaintext.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def send(data):
    sys.stdout.write(data.hex() + "\n")
    sys.stdout.flush()


def receive():
    line = sys.stdin.readline()
    if not line:
        sys.exit(3)
    return bytes.fromhex(line.strip())


def main():
    initiator = sys.argv[1] == "initiator"
    prologue = bytes.fromhex(sys.argv[2])
    dh = X25519DH()
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    state.initialize(XXHandshakePattern(), initiator, prologue, s=dh.generate_keypair())

    ciphers = None
    for number in (1, 2, 3):
        writes = (number % 2 == 1) == initiator
        if writes:
            buffer = bytearray()
            result = state.write_message(b"peer-%d" % number, buffer)
            send(bytes(buffer))
        else:
            payload = bytearray()
            result = state.read_message(receive(), payload)
            if bytes(payload) != b"ours-%d" % number:
                sys.stderr.write("unexpected payload %r\n" % bytes(payload))
                sys.exit(2)
        if number == 3:
            ciphers = result
    sys.stdout.write("hash %s\n" % bytes(state.symmetricstate.get_handshake_hash()).hex())
    sys.stdout.flush()

    # The initiator sends with the first cipher state, the responder with the second.
    sending, receiving = (ciphers[0], ciphers[1]) if initiator else (ciphers[1], ciphers[0])
    while True:
        line = sys.stdin.readline().strip()
        if not line:
            return
        plaintext = receiving.decrypt_with_ad(b"", bytes.fromhex(line))
        send(bytes(sending.encrypt_with_ad(b"", b"echo:" + bytes(plaintext))))


if __name__ == "__main__":
    main()

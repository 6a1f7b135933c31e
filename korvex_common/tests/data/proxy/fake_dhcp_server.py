# A fake DHCP server on 127.0.0.1 for one DHCPINFORM: it answers first with a datagram of
# another transaction id (carrying a decoy URL), then with the real answer carrying
# option 252. The port goes to the port file once bound.
import socket, sys

from peer_support import listen, publish_port

port_file, url = sys.argv[1], sys.argv[2].encode()
server = listen(kind=socket.SOCK_DGRAM)
publish_port(port_file, server.getsockname()[1])
request, client = server.recvfrom(1024)

def answer(xid, option_url):
    head = bytearray(240)
    head[0] = 2
    head[4:8] = xid
    head[236:240] = b'\x63\x82\x53\x63'
    return bytes(head) + bytes([53, 1, 5, 252, len(option_url)]) + option_url + b'\xff'

other = bytes((b + 1) % 256 for b in request[4:8])
server.sendto(answer(other, b'http://decoy.invalid/wpad.dat'), client)
server.sendto(answer(request[4:8], url), client)

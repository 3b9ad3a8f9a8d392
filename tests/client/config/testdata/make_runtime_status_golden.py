class O(list): pass
def esc(s):
    out='"'
    for ch in s:
        o=ord(ch)
        if 0x20<=o<=0x7e and ch not in '<>&\'+`"\\':
            out+=ch
        elif ch=='\\':
            out+='\\\\'
        elif o>0xffff:
            o-=0x10000
            out+='\\u%04X\\u%04X'%(0xd800+(o>>10),0xdc00+(o&0x3ff))
        else:
            out+='\\u%04X'%o
    return out+'"'
def dump(v,ind=0):
    sp='  '
    if isinstance(v,bool): return 'true' if v else 'false'
    if isinstance(v,int): return str(v)
    if isinstance(v,str): return esc(v)
    if isinstance(v,O):
        return '{\r\n'+',\r\n'.join(sp*(ind+1)+esc(k)+': '+dump(x,ind+1) for k,x in v)+'\r\n'+sp*ind+'}'
    if isinstance(v,list):
        if not v: return '[]'
        return '[\r\n'+',\r\n'.join(sp*(ind+1)+dump(x,ind+1) for x in v)+'\r\n'+sp*ind+']'
peers=[
 O([("peerId","node-b"),("virtualIp","10.8.0.3"),("directConnected",False),("transport","Relay"),("localEndPoint","192.168.1.10:40000"),("remoteEndPoint","198.51.100.1:49000"),("peerPublicEndPoint","203.0.113.7:40001")]),
 O([("peerId","node-<c>"),("virtualIp","10.8.0.4"),("directConnected",True),("transport","TcpDirect"),("localEndPoint","192.168.1.10:40000"),("remoteEndPoint","[2001:db8::4]:41000"),("peerPublicEndPoint","203.0.113.8:41002")]),
]
doc=O([("connected",True),("clientId","node-0123456789abcdef0123456789abcdef"),("server","vpn.example.com"),("virtualIp","10.8.0.2"),("prefixLength",24),("localEndPoint","192.168.1.10:40000"),("peers",peers),("lastEvent","QuicDirectSucceeded：node-b"),("lastError","A & B's \"error\""),("updatedAt","2024-05-01T08:30:15.25+08:00")])
open('runtime_status.golden','wb').write(dump(doc).encode())

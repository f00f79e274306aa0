<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>StreamRecoveryDialog</name>
    <message>
        <source>Connection lost</source>
        <translation>연결이 끊어졌습니다</translation>
    </message>
    <message>
        <source>The connection to the host was lost. Reconnect to try again, or end the stream.</source>
        <translation>PC와의 연결이 끊어졌습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다.</translation>
    </message>
    <message>
        <source>No video received</source>
        <translation>영상 신호를 받지 못했습니다</translation>
    </message>
    <message>
        <source>No video has been received from the host. Reconnect to try again, or end the stream.</source>
        <translation>PC에서 영상이 도착하지 않고 있습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다.</translation>
    </message>
    <message>
        <source>Video stopped</source>
        <translation>영상 신호가 중단되었습니다</translation>
    </message>
    <message>
        <source>Video from the host has stopped arriving. Reconnect to try again, or end the stream.</source>
        <translation>PC에서 영상이 더 이상 도착하지 않습니다. 같은 PC에 다시 연결하거나 연결을 종료할 수 있습니다.</translation>
    </message>
    <message>
        <source>Reconnect</source>
        <translation>재연결</translation>
    </message>
    <message>
        <source>End stream</source>
        <translation>연결 종료</translation>
    </message>
</context>
</TS>

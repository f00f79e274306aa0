<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- Korean texts of the command-line actions that find a host, pair with it
     and quit its app. -->
<TS version="2.1" language="ko_KR" sourcelanguage="en">
<context>
    <name>QObject</name>
    <message>
        <source>%1 is already paired</source>
        <translation>%1은(는) 이미 페어링되었습니다</translation>
    </message>
    <message>
        <source>Failed to connect to %1</source>
        <translation>%1에 연결하지 못했습니다</translation>
    </message>
    <message>
        <source>Computer %1 has not been paired. Please open KiVo to pair before streaming.</source>
        <translation>%1 PC가 페어링되지 않았습니다. 스트리밍하기 전에 KiVo를 열어 페어링해 주세요.</translation>
    </message>
    <message>
        <source>Quitting app failed, reason: %1</source>
        <translation>앱 종료 실패, 원인: %1</translation>
    </message>
</context>
</TS>

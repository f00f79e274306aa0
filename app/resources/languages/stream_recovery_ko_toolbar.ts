<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>StreamingToolbar</name>
    <message>
        <source>%1 Mbps max</source>
        <translation>최대 %1 Mbps</translation>
    </message>
</context>
</TS>

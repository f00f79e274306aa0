<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>QObject</name>
    <message>
        <source>The session information did not arrive.</source>
        <translation>세션 정보를 받지 못했습니다.</translation>
    </message>
    <message>
        <source>Could not connect to the USB devices.</source>
        <translation>USB 장치에 연결할 수 없습니다.</translation>
    </message>
    <message>
        <source>Streaming error</source>
        <translation>스트리밍 오류</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>확인</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>Quit running app</source>
        <translation>실행 중인 앱 종료</translation>
    </message>
    <message>
        <source>Are you sure you want to quit %1? Any unsaved progress will be lost.</source>
        <translation>%1을(를) 종료하시겠습니까? 저장하지 않은 진행 상황은 모두 손실됩니다.</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>예</translation>
    </message>
    <message>
        <source>No</source>
        <translation>아니요</translation>
    </message>
    <message>
        <source>Quitting %1...</source>
        <translation>%1 종료 중...</translation>
    </message>
    <message>
        <source>Starting %1 failed: Error %2</source>
        <translation>%1 시작 실패: 오류 %2</translation>
    </message>
    <message>
        <source>Check your firewall and port forwarding rules for port(s): %1</source>
        <translation>방화벽 및 포트 포워딩 규칙에서 다음 포트를 확인해 주세요: %1</translation>
    </message>
    <message>
        <source>A USB device operation is in progress. Try again in a moment.</source>
        <translation>USB 장치 작업이 진행 중입니다. 잠시 후 다시 시도해 주세요.</translation>
    </message>
    <message>
        <source>Connect a USB device before starting the stream.</source>
        <translation>스트리밍을 시작하기 전에 USB 장치를 연결해 주세요.</translation>
    </message>
    <message>
        <source>The paired host is unavailable.</source>
        <translation>페어링된 PC를 사용할 수 없습니다.</translation>
    </message>
    <message>
        <source>The computer's pairing information has changed.</source>
        <translation>PC의 페어링 정보가 변경되었습니다.</translation>
    </message>
    <message>
        <source>Failed to find application %1</source>
        <translation>%1 앱을 찾을 수 없습니다</translation>
    </message>
    <message>
        <source>the running app</source>
        <translation>실행 중인 앱</translation>
    </message>
    <message>
        <source>Failed to start the stream</source>
        <translation>스트리밍을 시작하지 못했습니다.</translation>
    </message>
</context>
<context>
    <name>StreamSegue</name>
    <message>
        <source>Starting %1...</source>
        <translation>%1 시작 중...</translation>
    </message>
</context>
<context>
    <name>CliStartStreamSegue</name>
    <message>
        <source>Establishing connection to PC...</source>
        <translation>PC에 연결하는 중...</translation>
    </message>
    <message>
        <source>Loading app list...</source>
        <translation>앱 목록을 불러오는 중...</translation>
    </message>
</context>
</TS>

<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- Korean texts of the command line: the parser's own words and messages,
     the option sets of the actions, and the toolkit parser's help and error
     words. Merged with the other stream_recovery_ko*.ts files of this folder
     into one catalogue. -->
<TS version="2.1" language="ko_KR" sourcelanguage="en">
<context>
    <name>CommandLineParser</name>
    <message>
        <source>Select %1: %2.</source>
        <translation>%1 선택: %2.</translation>
    </message>
    <message>
        <source>Use %1.</source>
        <translation>%1 사용.</translation>
    </message>
    <message>
        <source>Do not use %1.</source>
        <translation>%1 사용 안 함.</translation>
    </message>
    <message>
        <source>Specify %1 to use.</source>
        <translation>사용할 %1 지정.</translation>
    </message>
    <message>
        <source>Invalid %1 choice: %2</source>
        <translation>잘못된 %1 선택: %2</translation>
    </message>
    <message>
        <source>Invalid %1 value: %2</source>
        <translation>잘못된 %1 값: %2</translation>
    </message>
    <message>
        <source>Invalid %1 format: %2</source>
        <translation>잘못된 %1 형식: %2</translation>
    </message>
    <message>
        <source>Unknown options: %1</source>
        <translation>알 수 없는 옵션: %1</translation>
    </message>
    <message>
        <source>Invalid action</source>
        <translation>잘못된 동작</translation>
    </message>
    <message>
        <source>Action to execute</source>
        <translation>실행할 동작</translation>
    </message>
    <message>
        <source>Command line error</source>
        <translation>명령줄 오류</translation>
    </message>
    <message>
        <source>Command line help</source>
        <translation>명령줄 도움말</translation>
    </message>
    <message>
        <source>Version information</source>
        <translation>버전 정보</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>확인</translation>
    </message>
    <message>
        <source>Starts Tidewater normally if no arguments are given.</source>
        <translation>인수가 없으면 KiVo를 일반 모드로 시작합니다.</translation>
    </message>
    <message>
        <source>Prints this help if no arguments are given.</source>
        <translation>인수가 없으면 이 도움말을 표시합니다.</translation>
    </message>
    <message>
        <source>Available actions:
  list            List the available apps on a host
  quit            Quit the currently running app
  stream          Start streaming an app
  pair            Pair a new host

See &apos;tidewater &lt;action&gt; --help&apos; for help of specific action.</source>
        <translation>사용 가능한 동작:
  list            호스트에서 사용 가능한 앱 목록 표시
  quit            현재 실행 중인 앱 종료
  stream          앱 스트리밍 시작
  pair            새 호스트 페어링

동작별 도움말은 &apos;KiVo.exe &lt;action&gt; --help&apos;를 참조하세요.</translation>
    </message>
    <message>
        <source>
List the available apps on the given host.</source>
        <translation>
지정한 호스트에서 사용 가능한 앱 목록을 표시합니다.</translation>
    </message>
    <message>
        <source>list available apps</source>
        <translation>사용 가능한 앱 목록 표시</translation>
    </message>
    <message>
        <source>
Pair with the specified host.</source>
        <translation>
지정한 호스트와 페어링합니다.</translation>
    </message>
    <message>
        <source>pair host</source>
        <translation>호스트 페어링</translation>
    </message>
    <message>
        <source>
Quit the currently running app on the given host.</source>
        <translation>
지정한 호스트에서 현재 실행 중인 앱을 종료합니다.</translation>
    </message>
    <message>
        <source>quit running app</source>
        <translation>실행 중인 앱 종료</translation>
    </message>
    <message>
        <source>
Starts directly streaming a given app.</source>
        <translation>
지정한 앱의 스트리밍을 바로 시작합니다.</translation>
    </message>
    <message>
        <source>Start stream</source>
        <translation>스트림 시작</translation>
    </message>
    <message>
        <source>Host computer name, UUID, or IP address</source>
        <translation>호스트 컴퓨터 이름, UUID 또는 IP 주소</translation>
    </message>
    <message>
        <source>App to stream</source>
        <translation>스트리밍할 앱</translation>
    </message>
    <message>
        <source>Print as CSV with additional information</source>
        <translation>추가 정보를 포함한 CSV 출력</translation>
    </message>
    <message>
        <source>Displays additional information</source>
        <translation>추가 정보 표시</translation>
    </message>
    <message>
        <source>4 digit pairing PIN</source>
        <translation>4자리 페어링 PIN</translation>
    </message>
    <message>
        <source>1280x720 resolution</source>
        <translation>1280x720 해상도</translation>
    </message>
    <message>
        <source>1920x1080 resolution</source>
        <translation>1920x1080 해상도</translation>
    </message>
    <message>
        <source>2560x1440 resolution</source>
        <translation>2560x1440 해상도</translation>
    </message>
    <message>
        <source>3840x2160 resolution</source>
        <translation>3840x2160 해상도</translation>
    </message>
    <message>
        <source>custom &lt;width&gt;x&lt;height&gt; resolution</source>
        <translation>사용자 지정 &lt;width&gt;x&lt;height&gt; 해상도</translation>
    </message>
    <message>
        <source>V-Sync</source>
        <translation>수직 동기화(V-Sync)</translation>
    </message>
    <message>
        <source>FPS (20, 30, or 60)</source>
        <translation>프레임 속도(20, 30 또는 60 FPS)</translation>
    </message>
    <message>
        <source>automatic or preset bitrate in Kbps</source>
        <translation>자동 또는 프리셋 비트레이트(Kbps)</translation>
    </message>
    <message>
        <source>video packet size</source>
        <translation>비디오 패킷 크기</translation>
    </message>
    <message>
        <source>display mode</source>
        <translation>디스플레이 모드</translation>
    </message>
    <message>
        <source>audio config</source>
        <translation>오디오 구성</translation>
    </message>
    <message>
        <source>multiple controller support</source>
        <translation>다중 컨트롤러 지원</translation>
    </message>
    <message>
        <source>quit app after session</source>
        <translation>세션 종료 후 앱 종료</translation>
    </message>
    <message>
        <source>remote desktop optimized mouse control</source>
        <translation>원격 데스크톱 최적화 마우스 제어</translation>
    </message>
    <message>
        <source>left and right mouse buttons swap</source>
        <translation>마우스 왼쪽/오른쪽 버튼 바꾸기</translation>
    </message>
    <message>
        <source>touchscreen in trackpad mode</source>
        <translation>터치스크린 트랙패드 모드</translation>
    </message>
    <message>
        <source>game optimizations</source>
        <translation>게임 최적화</translation>
    </message>
    <message>
        <source>audio on host PC</source>
        <translation>호스트 PC에서 오디오 재생</translation>
    </message>
    <message>
        <source>frame pacing</source>
        <translation>프레임 페이싱</translation>
    </message>
    <message>
        <source>mute audio when Tidewater window loses focus</source>
        <translation>KiVo 창이 포커스를 잃으면 오디오 음소거</translation>
    </message>
    <message>
        <source>background gamepad input</source>
        <translation>백그라운드 게임패드 입력</translation>
    </message>
    <message>
        <source>inverted scroll direction</source>
        <translation>스크롤 방향 반전</translation>
    </message>
    <message>
        <source>swap A/B and X/Y gamepad buttons (Nintendo-style)</source>
        <translation>게임패드 A/B 및 X/Y 버튼 바꾸기(닌텐도 방식)</translation>
    </message>
    <message>
        <source>prevent display sleep while streaming</source>
        <translation>스트리밍 중 디스플레이 절전 방지</translation>
    </message>
    <message>
        <source>show performance overlay</source>
        <translation>성능 오버레이 표시</translation>
    </message>
    <message>
        <source>HDR streaming</source>
        <translation>HDR 스트리밍</translation>
    </message>
    <message>
        <source>capture system key combos</source>
        <translation>시스템 키 조합 캡처</translation>
    </message>
    <message>
        <source>video codec</source>
        <translation>비디오 코덱</translation>
    </message>
    <message>
        <source>video decoder</source>
        <translation>비디오 디코더</translation>
    </message>
    <message>
        <source>Host not provided</source>
        <translation>호스트가 지정되지 않았습니다</translation>
    </message>
    <message>
        <source>App not provided</source>
        <translation>앱이 지정되지 않았습니다</translation>
    </message>
    <message>
        <source>PIN must be 4 digits</source>
        <translation>PIN은 4자리여야 합니다</translation>
    </message>
    <message>
        <source>YUV 4:4:4 is disabled.</source>
        <translation>YUV 4:4:4는 꺼짐으로 고정되어 있습니다.</translation>
    </message>
    <message>
        <source>FPS must be 20, 30, or 60.</source>
        <translation>프레임 속도는 20, 30, 60 FPS 중 하나여야 합니다.</translation>
    </message>
    <message>
        <source>Bitrate must match the automatic value or a supported preset.</source>
        <translation>비트레이트는 자동값 또는 지원되는 프리셋 값이어야 합니다.</translation>
    </message>
    <message>
        <source>Packet size must be greater than 1024 bytes</source>
        <translation>패킷 크기는 1024바이트보다 커야 합니다</translation>
    </message>
</context>
<context>
    <name>QCommandLineParser</name>
    <message>
        <source>Usage: %1</source>
        <translation>사용법: %1</translation>
    </message>
    <message>
        <source>[options]</source>
        <translation>[옵션]</translation>
    </message>
    <message>
        <source>Options:</source>
        <translation>옵션:</translation>
    </message>
    <message>
        <source>Arguments:</source>
        <translation>인수:</translation>
    </message>
    <message>
        <source>Displays help on commandline options.</source>
        <translation>명령줄 옵션 도움말을 표시합니다.</translation>
    </message>
    <message>
        <source>Displays help, including generic Qt options.</source>
        <translation>일반 Qt 옵션을 포함한 도움말을 표시합니다.</translation>
    </message>
    <message>
        <source>Displays help including Qt specific options.</source>
        <translation>Qt 전용 옵션을 포함한 도움말을 표시합니다.</translation>
    </message>
    <message>
        <source>Displays version information.</source>
        <translation>버전 정보를 표시합니다.</translation>
    </message>
    <message>
        <source>Unknown option &apos;%1&apos;.</source>
        <translation>알 수 없는 옵션 &apos;%1&apos;.</translation>
    </message>
    <message>
        <source>Unknown options: %1.</source>
        <translation>알 수 없는 옵션: %1.</translation>
    </message>
    <message>
        <source>Missing value after &apos;%1&apos;.</source>
        <translation>&apos;%1&apos; 뒤에 값이 없습니다.</translation>
    </message>
    <message>
        <source>Unexpected value after &apos;%1&apos;.</source>
        <translation>&apos;%1&apos; 뒤에 예상하지 못한 값이 있습니다.</translation>
    </message>
</context>
</TS>
